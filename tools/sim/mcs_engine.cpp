/*
 * Answers the binary command PDUs of a simulated conference server and records what passes. A PDU
 * enters at OnPdu, is recorded, then meets the script's rule for its type, which can ignore it,
 * close the connection, replace the answer or let it through to Answer. There a registered handler
 * may take it before the built-in cases do. Engines keep per-connection state such as m_bJoined,
 * while script, participants and record belong to the shared Conference, which must outlive them.
 * Answers are returned as delayed outputs for the caller to send.
 */
#include "sim/data.h"
#include "sim/engine.h"
#include "sim/pdus.h"

namespace sim {

void Conference::Note(int64_t aNow, uint32_t aConnection, std::string aKind, std::string aWhat, Fields aFields)
{
    record.Add({aNow, aConnection, std::move(aKind), std::move(aWhat), std::move(aFields)});
}

void Conference::NotePdu(int64_t aNow, uint32_t aConnection, bool aIn, std::string_view aPdu)
{
    Fields fields;
    // The cast keeps types above 127 positive: byte 0xCE is recorded as "206", not "-50".
    const std::string type = aPdu.empty() ? "empty" : std::to_string(static_cast<uint8_t>(aPdu[0]));
    bool ok = aIn ? DescribeClientPdu(aPdu, fields) : DescribeServerPdu(aPdu, fields);
    // A PDU that cannot be described is still recorded, under its type number and with its size.
    if (!ok) fields.push_back({"undecoded", std::to_string(aPdu.size()) + " bytes"});
    Note(aNow, aConnection, aIn ? "in" : "out", type, std::move(fields));
}

// DataSide receives a reference to a Conference still being built; members declared after data do
// not exist yet at this point.
Conference::Conference() : data(std::make_unique<DataSide>(*this)) {}
// Defaulted here, where data.h is included, so that the unique_ptr deletes a complete type.
Conference::~Conference() = default;

std::unique_ptr<McsCommandEngine> Conference::NewMcsEngine(uint32_t aConnection, bool aUdp)
{
    auto engine = std::make_unique<McsCommandEngine>(*this, aConnection, aUdp);
    data->Attach(*engine);
    // Runs after Attach, and SetHandler overwrites, so a handler set by this hook replaces an
    // earlier one for the same type.
    if (attachMcs) attachMcs(*engine);
    return engine;
}

McsCommandEngine::McsCommandEngine(Conference& aConference, uint32_t aConnection, bool aUdp)
    : m_conference(aConference), m_dwConnection(aConnection), m_bUdp(aUdp)
{
}

void McsCommandEngine::SetHandler(uint8_t aType, Handler aHandler) { m_handlers[aType] = std::move(aHandler); }

// Ignore, close and replace return before Answer, so a join or leave handled that way changes
// neither m_bJoined nor the participants.
std::vector<Output> McsCommandEngine::OnPdu(std::string_view aPdu, int64_t aNow)
{
    m_conference.NotePdu(aNow, m_dwConnection, true, aPdu);
    // The rule lookup and Answer need the type byte, so an empty PDU stops here, already recorded.
    if (aPdu.empty()) return {};
    const uint8_t type = static_cast<uint8_t>(aPdu[0]);
    PduRule rule = m_conference.script.TakeRule(type);
    switch (rule.action) {
    case PduRule::kIgnore:
        m_conference.Note(aNow, m_dwConnection, "ignored", std::to_string(type));
        return {};
    case PduRule::kClose:
        return {Output{rule.delayMs, {}, true}};
    case PduRule::kReplace: {
        std::vector<Output> out;
        for (const std::string& pdu : rule.replacement) out.push_back({rule.delayMs, pdu, false});
        return out;
    }
    case PduRule::kAnswer:
        break;
    }
    std::vector<Output> out = Answer(aPdu, aNow);
    // The rule's delay is added to each output's own: with a rule of 200 ms, a join answer at 0
    // and a leave at 500 go out at 200 and 700.
    for (Output& o : out) o.delayMs += rule.delayMs;
    return out;
}

// Needs a non-empty PDU, which OnPdu has checked. Both join forms come here, told apart by the
// type byte passed to Decode.
std::vector<Output> McsCommandEngine::OnJoin(std::string_view aPdu, int64_t aNow)
{
    JoinRequest join;
    if (!Decode(aPdu.substr(1), static_cast<uint8_t>(aPdu[0]), join)) return {};
    if (m_preambleMediaType != 0)
        m_conference.Note(aNow, m_dwConnection, "refused", "preamble",
                          {{"reason", "media-type line on a command connection"}});
    const McsSettings mcs = m_conference.script.Mcs();
    // The participant is entered before the script is asked for a rejection, so a rejected answer
    // carries a session and user too.
    const Participant joining = m_conference.participants.Join(mcs, m_dwConnection, join.sessionType,
                                                               join.managerSequence, join.userInfo);
    JoinAnswer answer;
    answer.textForm = mcs.conferenceAsText;
    answer.session = joining.session;
    answer.user = joining.user;
    answer.conference = mcs.conference;
    answer.conferenceText = mcs.conferenceText;
    answer.udpPort = mcs.udpPort;
    // The test is for presence, not value, so an override of 0 counts as well.
    answer.echo = mcs.echoOverride ? *mcs.echoOverride : join.managerSequence;
    answer.serverVersion = mcs.serverVersion;
    uint32_t code = 0;
    if (m_conference.script.TakeJoinRejection(code))
        answer.result = code;
    else
        m_bJoined = true;
    // The join answer comes first, at 0. Each leave's delay counts from the join and not from the
    // leave before it: delays of 100 and 300 put them 100 and 300 ms after it.
    std::vector<Output> out = {Output{0, Encode(answer), false}};
    // A staged server leave reaches every session once, under its own id; a rejoin after
    // it is left alone, so that the session can come back.
    if (m_bJoined && !mcs.leavesAfterJoin.empty() && m_conference.participants.TakeFirstAccepted(joining.session))
        for (auto [leaveCode, ms] : mcs.leavesAfterJoin)
            out.push_back({ms, Encode(LeaveAnswer{leaveCode, joining.session, 0, {}}), false});
    return out;
}

// Returns a changed copy of the script's settings. A participant known on this connection for the
// session type brings its own ufrag; otherwise the script's value stands.
McsSettings McsCommandEngine::McsFor(uint32_t aSessionType)
{
    McsSettings mcs = m_conference.script.Mcs();
    if (std::optional<Participant> p = m_conference.participants.On(m_dwConnection, aSessionType))
        mcs.iceUfrag = p->ufrag;
    return mcs;
}

// The form picks the line ending and whether ufrag and pwd appear; kNoIce drops those two but
// keeps the candidates.
std::string McsCommandEngine::SdpAnswer(const McsSettings& aSettings)
{
    const char* eol = aSettings.sdpForm == SdpForm::kLfOnly ? "\n" : "\r\n";
    const std::string& a = aSettings.mediaAddress;
    std::string sdp;
    auto line = [&](const std::string& aText) { sdp += aText + eol; };
    line("v=0");
    line("o=mcs 1 1 IN IP4 " + a);
    line("s=-");
    line("c=IN IP4 " + a);
    line("t=0 0");
    // Runs on across both media blocks, so audio gets foundations 1 and 2 and video 3 and 4. In
    // each block the UDP priority is one above the TCP one, so ICE prefers UDP.
    int candidate = 1;
    for (const char* media : {"audio", "video"}) {
        line(std::string("m=") + media + " " + std::to_string(aSettings.mediaUdpPort) + " RTP/AVP 0");
        if (aSettings.sdpForm != SdpForm::kNoIce) {
            line("a=ice-ufrag:" + aSettings.iceUfrag);
            line("a=ice-pwd:" + aSettings.icePwd);
        }
        line("a=candidate:" + std::to_string(candidate++) + " 1 UDP 2130706431 " + a + " " +
             std::to_string(aSettings.mediaUdpPort) + " typ host");
        line("a=candidate:" + std::to_string(candidate++) + " 1 TCP 2130706430 " + a + " " +
             std::to_string(aSettings.mediaTcpPort) + " typ host");
    }
    return sdp;
}

std::vector<Output> McsCommandEngine::Answer(std::string_view aPdu, int64_t aNow)
{
    const uint8_t type = static_cast<uint8_t>(aPdu[0]);
    auto handler = m_handlers.find(type);
    if (handler != m_handlers.end()) {
        std::optional<std::vector<Output>> handled = handler->second(aPdu, aNow);
        // An empty optional passes the PDU on to the built-in cases, while an empty list counts as
        // handled and sends nothing.
        if (handled) return std::move(*handled);
    }
    const std::string_view body = aPdu.substr(1);
    switch (type) {
    case pdu::kJoin49:
    case pdu::kJoin206:
        return OnJoin(aPdu, aNow);
    case pdu::kLeave:
        // Clears only the connection's flag; the participant list is not touched and the client
        // gets no answer.
        m_bJoined = false;
        m_conference.Note(aNow, m_dwConnection, "left", "session");
        return {};
    case pdu::kChannelJoin:
    case pdu::kChannelLeave: {
        ChannelRequest request;
        if (!Decode(body, type, request)) return {};
        // Joining and leaving share one kind of answer, with the ids copied from the request.
        ChannelJoinAnswer answer;
        answer.session = request.session;
        answer.channel = request.channel;
        answer.user = request.user;
        return {Output{0, Encode(answer), false}};
    }
    case pdu::kCrcRequest: {
        CrcRequest request;
        if (!Decode(body, request)) return {};
        const McsSettings mcs = m_conference.script.Mcs();
        CrcAnswer answer;
        answer.sessionType = request.sessionType;
        answer.enable = mcs.crcEnable;
        // A disabled answer leaves IV and key at their defaults.
        if (mcs.crcEnable) {
            answer.iv = mcs.crcIv;
            answer.key = mcs.crcKey;
        }
        return {Output{0, Encode(answer), false}};
    }
    case pdu::kSdpOffer: {
        SdpPdu offer;
        if (!Decode(body, offer)) return {};
        SdpPdu answer{offer.sessionType, SdpAnswer(McsFor(offer.sessionType))};
        return {Output{0, EncodeSdpAnswer(answer), false}};
    }
    case pdu::kCommand51:
    case pdu::kCommand76: {
        CommandPdu command;
        if (!Decode(body, type, command)) return {};
        // A command 51 is answered as type 76, with the other decoded fields unchanged.
        command.type = pdu::kCommand76;
        return {Output{0, Encode(command), false}};
    }
    case pdu::kRtcp: {
        RtcpPdu rtcp;
        if (!Decode(body, rtcp)) return {};
        return {Output{0, Encode(rtcp), false}};
    }
    default:  // 19, 70, 230 and anything else: recorded only
        return {};
    }
}

}  // namespace sim
