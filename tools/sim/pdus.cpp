/*
 * Turns client PDU bytes into request structs, answer structs into PDU bytes, and PDUs of both
 * directions into name and value pairs. The first byte of a PDU is its type: the encoders write
 * it, while the decoders take the body after it and get the type separately where one struct
 * serves two types. Reads and writes are not checked one by one; the reader or writer is asked at
 * the end whether all went well. The order of the calls is the wire layout, so moving one changes
 * the format.
 */
#include "sim/pdus.h"

#include "sim/wire.h"

namespace sim {

namespace {

std::string Num(uint32_t aValue) { return std::to_string(aValue); }
// Shows a text by its size alone, which keeps tickets, keys and session descriptions out of the
// described fields. Five bytes give "<5 bytes>".
std::string Len(const std::string& aSecret) { return "<" + std::to_string(aSecret.size()) + " bytes>"; }

// Works on the caller's reader, so the caller goes on right after this block and its own final
// check covers these reads too.
void ReadReserve(Reader& r, ReserveInfo& aOut)
{
    aOut.first = r.U32();
    aOut.second = r.U32();
    aOut.text1 = r.Text();
    aOut.text2 = r.Text();
}

// Appends one record to a PDU the caller has begun. Lists inside it carry a 16-bit count first,
// since nothing marks their end.
void WriteRoster(Writer& w, const RosterRecord& aRecord)
{
    w.U32(aRecord.node).U32(aRecord.ticketUser).U32(aRecord.ticketSite).U32(aRecord.user);
    w.Text(aRecord.name).U32(aRecord.role);
    // This byte tells whether a media block follows; a record without media ends here, and the
    // next record starts directly after the 0.
    w.U8(aRecord.media ? 1 : 0);
    if (!aRecord.media) return;
    const RosterMedia& m = *aRecord.media;
    w.U32(m.csi).U32(m.mediaType).U32(m.status).Text(m.text).U32(m.number);
    w.U16(static_cast<uint32_t>(m.payloads.size()));
    for (const Payload& p : m.payloads) {
        // The streams are nested in their payload: one with two streams is type, name, count 2,
        // then both streams, before the next payload's type.
        w.U8(p.type).Text(p.name).U16(static_cast<uint32_t>(p.streams.size()));
        for (const SimulStream& s : p.streams)
            w.U8(s.first).U8(s.second).U32(s.number).Text(s.text1).Text(s.text2).Text(s.text3);
    }
    w.U16(static_cast<uint32_t>(m.extensions.size()));
    for (const auto& [id, uri] : m.extensions) w.U16(id).Text(uri);
}

// An empty string means that encoding failed. It cannot be mistaken for a PDU, as each encoder
// writes at least the type byte.
std::string Done(Writer& w) { return w.Ok() ? w.Take() : std::string(); }

}  // namespace

// Reads both join forms: the longer one puts versions, features, the reserve block and two
// breakout bytes in front, and the rest is common to both. On false, aOut may already be partly
// filled, so its values count only after true.
bool Decode(std::string_view aBody, uint8_t aType, JoinRequest& aOut)
{
    Reader r(aBody);
    aOut.type = aType;
    if (aType == pdu::kJoin206) {
        aOut.requiredVersion = r.U32();
        aOut.clientVersion = r.U32();
        aOut.features = r.U32();
        ReadReserve(r, aOut.reserve);
        aOut.breakoutHost = r.U8();
        aOut.breakout = r.U8();
    } else if (aType != pdu::kJoin49) {
        // Any other type is refused before the common part is read.
        return false;
    }
    aOut.encryptType = r.U8();
    aOut.sessionType = r.U8();
    aOut.sequence = r.U16();
    aOut.ticket = r.Text();
    aOut.managerSequence = r.U32();
    // A 32-bit presence word: 0 means no user info, 1 means a text follows, and larger values are
    // refused. An empty text after a 1 still counts as present, which is why the flag is kept
    // apart from the text.
    uint32_t present = r.U32();
    if (present > 1) return false;
    aOut.hasUserInfo = present == 1;
    if (aOut.hasUserInfo) aOut.userInfo = r.Text();
    return r.Done();
}

bool Decode(std::string_view aBody, LeaveRequest& aOut)
{
    Reader r(aBody);
    aOut.session = r.U32();
    aOut.first = r.U32();
    aOut.reason = r.U32();
    return r.Done();
}

bool Decode(std::string_view aBody, uint8_t aType, ChannelRequest& aOut)
{
    Reader r(aBody);
    aOut.type = aType;
    aOut.session = r.U32();
    aOut.channel = r.U32();
    aOut.user = r.U32();
    aOut.fourth = r.U32();
    // The fifth number is optional and told by size alone: a 16-byte body ends after the fourth
    // and leaves extra unset, a 20-byte body fills it. The Ok() test keeps a failed read from
    // being followed by this one.
    if (r.Ok() && r.Left() >= 4) aOut.extra = r.U32();
    return r.Done();
}

bool Decode(std::string_view aBody, ChangeRoleRequest& aOut)
{
    Reader r(aBody);
    aOut.session = r.U32();
    aOut.user = r.U32();
    aOut.zero = r.U32();
    aOut.role = r.U32();
    return r.Done();
}

// Serves both command types, which share one layout; aType is stored so that encoding the struct
// again gives the same type byte.
bool Decode(std::string_view aBody, uint8_t aType, CommandPdu& aOut)
{
    Reader r(aBody);
    aOut.type = aType;
    aOut.command = r.U8();
    aOut.peer = r.U32();
    aOut.value = r.U32();
    aOut.word = r.U16();
    aOut.data = r.Text();
    aOut.session = r.U32();
    return r.Done();
}

bool Decode(std::string_view aBody, ClientInfo70& aOut)
{
    Reader r(aBody);
    aOut.user = r.U32();
    uint32_t length = r.U32();
    // The length comes from the wire, so it is compared with what is left before the bytes are
    // taken. With 3 text bytes and the last number behind them, 7 are left and a length of 3
    // passes; a length of 8 is refused.
    if (length > r.Left()) return false;
    aOut.bytes = r.Raw(length);
    aOut.last = r.U32();
    return r.Done();
}

bool Decode(std::string_view aBody, CrcRequest& aOut)
{
    Reader r(aBody);
    aOut.sessionType = r.U16();
    aOut.flag = r.U32();
    aOut.zero = r.U16();
    aOut.iv = r.Text();
    // The IV comes before the key here, as it does in the answer.
    aOut.key = r.Text();
    return r.Done();
}

bool Decode(std::string_view aBody, ClientInfo230& aOut)
{
    Reader r(aBody);
    aOut.value = r.U32();
    aOut.text = r.Text();
    return r.Done();
}

bool Decode(std::string_view aBody, RtcpPdu& aOut)
{
    Reader r(aBody);
    aOut.flowType = r.U32();
    aOut.data = r.Text();
    return r.Done();
}

bool Decode(std::string_view aBody, SdpPdu& aOut)
{
    Reader r(aBody);
    aOut.sessionType = r.U16();
    aOut.sdp = r.Text();
    return r.Done();
}

// Decodes the whole body with the matching decoder before it writes any field, so a body that does
// not decode leaves aFields as the caller passed it. An empty PDU or an unlisted type also gives
// false.
bool DescribeClientPdu(std::string_view aPdu, Fields& aFields)
{
    if (aPdu.empty()) return false;
    const uint8_t type = static_cast<uint8_t>(aPdu[0]);
    const std::string_view body = aPdu.substr(1);
    switch (type) {
    case pdu::kJoin49:
    case pdu::kJoin206: {
        JoinRequest j;
        if (!Decode(body, type, j)) return false;
        // Only the longer form carries these values; the breakout host byte and the reserve block
        // are decoded but not listed.
        if (type == pdu::kJoin206)
            aFields = {{"requiredVersion", Num(j.requiredVersion)},
                       {"clientVersion", Num(j.clientVersion)},
                       {"features", Num(j.features)},
                       {"breakout", Num(j.breakout)}};
        aFields.insert(aFields.end(), {{"encryptType", Num(j.encryptType)},
                                       {"sessionType", Num(j.sessionType)},
                                       {"sequence", Num(j.sequence)},
                                       {"ticket", Len(j.ticket)},
                                       {"managerSequence", Num(j.managerSequence)},
                                       {"userInfo", j.hasUserInfo ? Len(j.userInfo) : "none"}});
        return true;
    }
    case pdu::kLeave: {
        LeaveRequest l;
        if (!Decode(body, l)) return false;
        aFields = {{"session", Num(l.session)}, {"first", Num(l.first)}, {"reason", Num(l.reason)}};
        return true;
    }
    case pdu::kChannelJoin:
    case pdu::kChannelLeave: {
        ChannelRequest c;
        if (!Decode(body, type, c)) return false;
        aFields = {{"session", Num(c.session)}, {"channel", Num(c.channel)}, {"user", Num(c.user)},
                   {"fourth", Num(c.fourth)}};
        // Listed only when the client sent it, so a missing number stays distinct from a 0.
        if (c.extra) aFields.push_back({"extra", Num(*c.extra)});
        return true;
    }
    case pdu::kChangeRole: {
        ChangeRoleRequest c;
        if (!Decode(body, c)) return false;
        // The third number of the request, zero, is decoded to keep the position right but not
        // listed.
        aFields = {{"session", Num(c.session)}, {"user", Num(c.user)}, {"role", Num(c.role)}};
        return true;
    }
    case pdu::kCommand51:
    case pdu::kCommand76: {
        CommandPdu c;
        if (!Decode(body, type, c)) return false;
        aFields = {{"command", Num(c.command)}, {"peer", Num(c.peer)}, {"value", Num(c.value)},
                   {"word", Num(c.word)}, {"data", Len(c.data)}, {"session", Num(c.session)}};
        return true;
    }
    case pdu::kStatus70: {
        ClientInfo70 c;
        if (!Decode(body, c)) return false;
        aFields = {{"user", Num(c.user)}, {"text", Len(c.bytes)}, {"last", Num(c.last)}};
        return true;
    }
    case pdu::kCrcRequest: {
        CrcRequest c;
        if (!Decode(body, c)) return false;
        aFields = {{"sessionType", Num(c.sessionType)}, {"flag", Num(c.flag)}, {"iv", Len(c.iv)}, {"key", Len(c.key)}};
        return true;
    }
    case pdu::kClientInfo230: {
        ClientInfo230 c;
        if (!Decode(body, c)) return false;
        aFields = {{"value", Num(c.value)}, {"text", Len(c.text)}};
        return true;
    }
    case pdu::kRtcp: {
        RtcpPdu c;
        if (!Decode(body, c)) return false;
        aFields = {{"flowType", Num(c.flowType)}, {"data", Len(c.data)}};
        return true;
    }
    case pdu::kSdpOffer: {
        SdpPdu c;
        if (!Decode(body, c)) return false;
        // The offer carries the client's ICE password: its length only.
        aFields = {{"sessionType", Num(c.sessionType)}, {"sdp", Len(c.sdp)}};
        return true;
    }
    default:
        return false;
    }
}

std::string Encode(const JoinAnswer& aPdu)
{
    Writer w;
    // textForm picks the type byte here and the form of the conference id below; both must follow
    // the same flag, because DescribeServerPdu chooses how to read the id by the type.
    w.U8(aPdu.textForm ? pdu::kJoinAnswerV2 : pdu::kJoinAnswer);
    w.U32(aPdu.result).U32(aPdu.session).U32(aPdu.user).U8(aPdu.flag);
    if (aPdu.textForm)
        w.Text(aPdu.conferenceText);
    else
        w.U32(aPdu.conference);
    w.U16(aPdu.udpPort).U32(aPdu.echo);
    // Optional and last, so leaving it out shifts no other field. With a numeric conference id the
    // PDU is 24 bytes without it and 28 with it.
    if (aPdu.serverVersion) w.U32(*aPdu.serverVersion);
    return Done(w);
}

std::string Encode(const LeaveAnswer& aPdu)
{
    Writer w;
    w.U8(pdu::kLeaveAnswer).U32(aPdu.code).U32(aPdu.session).U32(aPdu.value);
    // Written only when set, as the final number, so the fields before it keep their places.
    if (aPdu.result) w.U32(*aPdu.result);
    return Done(w);
}

std::string Encode(const ChannelJoinAnswer& aPdu)
{
    Writer w;
    w.U8(pdu::kChannelJoinAnswer).U32(aPdu.result).U32(aPdu.session).U32(aPdu.channel).U32(aPdu.user).U32(aPdu.value);
    return Done(w);
}

std::string Encode(const BindAnswer& aPdu)
{
    Writer w;
    w.U8(pdu::kBindAnswerCmd).U32(aPdu.result).U32(aPdu.first).U32(aPdu.second).U32(aPdu.value);
    return Done(w);
}

std::string Encode(const ChannelChange& aPdu)
{
    Writer w;
    w.U8(pdu::kChannelChange).U32(aPdu.session).U32(aPdu.value).U8(aPdu.changeType);
    // The channel count takes 32 bits, unlike the 16-bit counts inside a roster record.
    w.U32(static_cast<uint32_t>(aPdu.channels.size()));
    for (const ChannelRecord& c : aPdu.channels)
        w.U32(c.session).U32(c.channel).U32(c.owner).Text(c.description).U8(c.traffic);
    return Done(w);
}

std::string Encode(const ChannelSubscribe& aPdu)
{
    Writer w;
    w.U8(pdu::kChannelSubscribe).U32(aPdu.session).U32(aPdu.channel).U32(aPdu.first).U32(aPdu.second);
    return Done(w);
}

std::string Encode(const RosterChange& aPdu)
{
    Writer w;
    w.U8(pdu::kRosterChange).U8(aPdu.kind).U32(aPdu.session).U32(aPdu.value);
    w.U32(static_cast<uint32_t>(aPdu.roster.size()));
    // The records differ in length, so a reader can find the second only by reading through the
    // first.
    for (const RosterRecord& r : aPdu.roster) WriteRoster(w, r);
    return Done(w);
}

std::string Encode(const SessionStatus& aPdu)
{
    Writer w;
    w.U8(pdu::kSessionStatus).U32(aPdu.session).U32(aPdu.value).U8(aPdu.status);
    return Done(w);
}

std::string Encode(const PerfReport& aPdu)
{
    Writer w;
    w.U8(pdu::kPerfReport).U16(aPdu.first).U16(aPdu.second);
    return Done(w);
}

std::string Encode(const RejectUser& aPdu)
{
    Writer w;
    w.U8(pdu::kRejectUser).U32(aPdu.session).U32(aPdu.user).U32(aPdu.result).U8(aPdu.kind);
    // The kind byte decides the tail: 1 adds a number, 2 adds a text, and any other kind ends the
    // PDU right after the byte.
    if (aPdu.kind == 1) w.U32(aPdu.kindValue);
    if (aPdu.kind == 2) w.Text(aPdu.kindText);
    return Done(w);
}

std::string Encode(const ReceiveStatus& aPdu)
{
    Writer w;
    // The same type number as the client's status PDU but another layout, so the direction must be
    // known before the bytes can be read.
    w.U8(pdu::kStatus70).U8(aPdu.first).U32(aPdu.sids[0]).U32(aPdu.sids[1]).U32(aPdu.sids[2]).U32(aPdu.user);
    for (uint16_t v : aPdu.values) w.U16(v);
    return Done(w);
}

// Mirrors the decoder of CommandPdu field by field, so a decoded command can be sent back; a
// change to one order needs the same change in the other.
std::string Encode(const CommandPdu& aPdu)
{
    Writer w;
    w.U8(aPdu.type).U8(aPdu.command).U32(aPdu.peer).U32(aPdu.value).U16(aPdu.word).Text(aPdu.data).U32(aPdu.session);
    return Done(w);
}

std::string Encode(const EncryptInfo& aPdu)
{
    Writer w;
    w.U8(pdu::kEncryptInfo).U32(aPdu.session).U32(aPdu.second).U16(aPdu.keyVersion).U32(aPdu.fourth);
    w.Text(aPdu.random).U32(aPdu.sixth).Text(aPdu.iv);
    return Done(w);
}

std::string Encode(const DownLinkReport& aPdu)
{
    Writer w;
    w.U8(aPdu.type).U8(aPdu.version);
    for (uint32_t v : aPdu.values) w.U32(v);
    // Only version 1 has the extra byte and two more numbers; for other versions they are ignored
    // even when set.
    if (aPdu.version == 1) w.U8(aPdu.extraByte).U32(aPdu.extra[0]).U32(aPdu.extra[1]);
    return Done(w);
}

std::string Encode(const QosControl& aPdu)
{
    Writer w;
    w.U8(pdu::kQosControl).U8(aPdu.first).U32(aPdu.appDataType).Text(aPdu.text);
    return Done(w);
}

std::string Encode(const CrcAnswer& aPdu)
{
    Writer w;
    w.U8(pdu::kCrcAnswer).U16(aPdu.sessionType).U32(aPdu.enable).U16(aPdu.word).Text(aPdu.iv).Text(aPdu.key);
    return Done(w);
}

std::string Encode(const PubAddr& aPdu)
{
    Writer w;
    w.U8(pdu::kPubAddr).U32(aPdu.sessionType).Text(aPdu.address).U16(aPdu.port);
    return Done(w);
}

std::string Encode(const RtcpPdu& aPdu)
{
    Writer w;
    w.U8(pdu::kRtcp).U32(aPdu.flowType).Text(aPdu.data);
    return Done(w);
}

// Has its own name because SdpPdu is also what an offer decodes into. The body layout is the same
// and only the type byte tells an answer.
std::string EncodeSdpAnswer(const SdpPdu& aPdu)
{
    Writer w;
    w.U8(pdu::kSdpAnswer).U16(aPdu.sessionType).Text(aPdu.sdp);
    return Done(w);
}

// Reads the fields directly instead of decoding into a struct, and stops once it has those it
// lists. Bytes after them are accepted, so an optional server version or leave result does no
// harm. On false after a short body, aFields may hold values already pushed.
bool DescribeServerPdu(std::string_view aPdu, Fields& aFields)
{
    if (aPdu.empty()) return false;
    const uint8_t type = static_cast<uint8_t>(aPdu[0]);
    Reader r(aPdu.substr(1));
    aFields.clear();
    switch (type) {
    case pdu::kJoinAnswer:
    case pdu::kJoinAnswerV2: {
        aFields.push_back({"result", Num(r.U32())});
        aFields.push_back({"session", Num(r.U32())});
        aFields.push_back({"user", Num(r.U32())});
        // Steps over the flag byte; without this read the conference id would start one byte
        // early.
        r.U8();
        aFields.push_back({"conference", type == pdu::kJoinAnswer ? Num(r.U32()) : r.Text()});
        aFields.push_back({"udpPort", Num(r.U16())});
        aFields.push_back({"echo", Num(r.U32())});
        break;
    }
    case pdu::kLeaveAnswer:
        aFields.push_back({"code", Num(r.U32())});
        aFields.push_back({"session", Num(r.U32())});
        break;
    case pdu::kChannelJoinAnswer:
        aFields.push_back({"result", Num(r.U32())});
        aFields.push_back({"session", Num(r.U32())});
        aFields.push_back({"channel", Num(r.U32())});
        break;
    case pdu::kCrcAnswer: {
        aFields.push_back({"sessionType", Num(r.U16())});
        aFields.push_back({"enable", Num(r.U32())});
        // Steps over the word between enable and the IV.
        r.U16();
        const std::string iv = r.Text();
        const std::string key = r.Text();
        aFields.push_back({"iv", Len(iv)});
        aFields.push_back({"key", Len(key)});
        break;
    }
    case pdu::kSdpAnswer: {
        aFields.push_back({"sessionType", Num(r.U16())});
        aFields.push_back({"sdp", Len(r.Text())});
        break;
    }
    case pdu::kRejectUser:
        // The session and user ids are read only to reach the result behind them.
        r.U32();
        r.U32();
        aFields.push_back({"result", Num(r.U32())});
        break;
    default:
        // An unlisted type still counts as described, by its full length with the type byte
        // included. A PDU of the type byte alone gives 1.
        aFields.push_back({"length", Num(static_cast<uint32_t>(aPdu.size()))});
        return true;
    }
    return r.Ok();
}

}  // namespace sim
