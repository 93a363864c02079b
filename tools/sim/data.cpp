/*
 * Plays the server's side of the data and media connections: it answers binds and STUN checks and
 * echoes what clients send, with faults staged by the script. DataSide holds what connections
 * share under one mutex: the clients' ICE credentials and CRC keys, and which connection last
 * bound each session. Attach hooks it into a command engine, where offers and key requests fill
 * that store; MediaConnection then reads it. Its OnBytes splits the input into units, and OnUnit
 * passes each through Admit before sorting it by first byte. Results go back as Output lists and
 * into the conference's notes.
 */
#include "sim/data.h"

#include "sim/pdus.h"
#include "sim/wire.h"

namespace sim {

namespace {

// Fixed attribute values for the binding requests that SendBindingRequest builds.
constexpr uint64_t kTieBreaker = 0x73696D2D74696521ull;
constexpr uint32_t kPriority = 0x6E7F00FF;

std::string Num(uint64_t aValue)
{
    return std::to_string(aValue);
}

// Maps app type bits to a session type. The first match wins, so 3 gives 16, not 8; either bit of
// 0x18 gives 32, and no known bit gives 0.
uint32_t SessionTypeOfApp(uint32_t aApp)
{
    if (aApp & 1) return 16;
    if (aApp & 2) return 8;
    if (aApp & 4) return 4;
    if (aApp & 0x18) return 32;
    if (aApp & 0x60) return 64;
    return 0;
}

// The flow type a binding request's 0xC003 attribute carries, as app types.
uint32_t AppOfFlow(uint16_t aFlow)
{
    // Flow 3 sets both bits of 0x60, so a mask with either one matches it. An unknown flow gives
    // 0, which leaves the app type open for a later request to settle.
    switch (aFlow) {
        case 1:
            return 2;
        case 2:
            return 4;
        case 3:
            return 0x60;
        default:
            return 0;
    }
}

constexpr uint16_t kFlowAttribute = 0xC003;

// An empty mask means opposite things to the two callers in Admit: no app for unreachable UDP,
// every app for drops. With app 0, mask 0x08 matches and mask 0x60 does not.
bool InMask(uint32_t aMask, uint32_t aApp, bool aZeroIsAll)
{
    if (aMask == 0) return aZeroIsAll;
    // A connection whose app type is still unknown (a session of type 32 names no flow)
    // counts as one of that session's types.
    return (aApp & aMask) != 0 || (aApp == 0 && (aMask & 0x18) != 0);
}

// What the staged connection faults make of one received unit: false when it is not to
// be answered; a close or reset goes to aOut.
bool Admit(Conference& aConference, uint32_t aConnection, int64_t aNow, bool aUdp, uint32_t aApp, int aUnits,
           bool& aSilent, std::vector<Output>& aOut)
{
    const DataSettings d = aConference.script.Data();
    Fields app{{"app", Num(aApp)}};
    // Tested first, so that after a fault no further unit is noted or counted as a new fault.
    if (aSilent) return false;
    // This leaves aSilent alone: each further datagram is turned away and noted again.
    if (aUdp && InMask(d.udpUnreachableApps, aApp, false)) {
        aConference.Note(aNow, aConnection, "unreachable", "udp", app);
        return false;
    }
    // The fault strikes on the unit whose count equals dropAfter: with 3, units 1 and 2 are
    // answered and the third is not. The caller must therefore count the unit before it calls.
    if (d.drop == DataSettings::kKeep || aUnits != d.dropAfter || !InMask(d.dropApps, aApp, true))
        return true;
    // Close and reset each put an Output without bytes into aOut; going silent leaves aOut as it
    // was. OnUnit tells the cases apart by that.
    switch (d.drop) {
        case DataSettings::kClose:
            aConference.Note(aNow, aConnection, "fault", "close", app);
            aOut.push_back({0, {}, true, false});
            break;
        case DataSettings::kReset:
            aConference.Note(aNow, aConnection, "fault", "reset", app);
            aOut.push_back({0, {}, false, true});
            break;
        default:
            aConference.Note(aNow, aConnection, "fault", "silent", app);
            break;
    }
    // Nothing more is answered on a connection that ends here: units that came in the
    // same read are neither echoed nor recorded as echoed.
    aSilent = true;
    return false;
}

// Writes four bytes over existing ones, highest first: 0x01020304 becomes 01 02 03 04. The caller
// must make sure that aPos + 4 lies within the string.
void PutU32(std::string& aOut, size_t aPos, uint32_t aValue)
{
    for (int i = 0; i < 4; ++i) aOut[aPos + i] = static_cast<char>((aValue >> (24 - 8 * i)) & 0xFF);
}

std::string Prefix(std::string_view aHex, size_t aMax = 64)
{
    // The cut comes before the conversion, so aMax limits raw bytes, not hex characters.
    return ToHex(aHex.substr(0, aMax));
}

}  // namespace

// Reads a bind request in its four forms. False means that aOut may be partly filled and must not
// be used.
bool DecodeBind(std::string_view aPdu, BindRequest& aOut)
{
    if (aPdu.empty()) return false;
    // The reader must take the fields in wire order. Single reads are not checked here; the Done
    // test at the end speaks for all of them.
    Reader r(aPdu.substr(1));
    aOut = BindRequest{};
    aOut.type = static_cast<uint8_t>(aPdu[0]);
    aOut.user = r.U32();
    aOut.session = r.U32();
    switch (aOut.type) {
        case pdu::kBindData:
            // A numeric conference id becomes decimal text, so that both kinds of form share one
            // field; EncodeBindAnswer turns it back into a number.
            aOut.conference = Num(r.U32());
            break;
        case pdu::kBindDataV2:
            aOut.conference = r.Text();
            break;
        case pdu::kBindEx:
        case pdu::kBindExV2:
            aOut.conference = aOut.type == pdu::kBindEx ? Num(r.U32()) : r.Text();
            aOut.appType = r.U32();
            aOut.clientVersion = r.U32();
            ReadReserve(r, aOut.reserve);
            break;
        default:
            return false;
    }
    return r.Done();
}

// Measures a raw bind at the start of a byte stream: its length when complete, 0 when more bytes
// are needed, -1 when this is no such bind. The reads must follow the same order as those in
// DecodeBind.
long RawBindLength(std::string_view aBytes)
{
    if (aBytes.empty()) return 0;
    const uint8_t type = static_cast<uint8_t>(aBytes[0]);
    if (type != pdu::kBindEx && type != pdu::kBindExV2) return -1;
    Reader r(aBytes.substr(1));
    r.U32();
    r.U32();
    if (type == pdu::kBindEx)
        r.U32();
    else
        r.Raw(r.U16());
    r.U32();
    r.U32();
    ReserveInfo reserve;
    ReadReserve(r, reserve);
    // Running out of data normally means waiting, but past three times kMaxText the bytes are
    // taken as no bind, so that a stream cannot wait forever.
    if (!r.Ok()) return aBytes.size() > 3 * kMaxText ? -1 : 0;
    // What was read is the total minus the rest: 50 bytes with 8 left over make a bind of 42.
    return static_cast<long>(aBytes.size() - r.Left());
}

// The key data that a bind answer carries in its reserve block when flag 4 is set.
std::string KeyRecord(const std::string& aKey, const std::string& aIv)
{
    return Writer().Text(aKey).Text(aIv).Take();
}

std::string EncodeBindAnswer(const BindRequest& aRequest, uint32_t aResult, bool aNewForm, uint32_t aFlags,
                             const std::string& aKey, const std::string& aIv)
{
    Writer w;
    w.U8(aNewForm ? pdu::kBindAnswerNew : pdu::kBindAnswer)
        .U32(aResult)
        .U32(aRequest.user)
        .U32(aRequest.session);
    // strtoull stops at the first character that is no digit: "123" gives 123, and a conference
    // named by other text gives 0.
    w.U32(static_cast<uint32_t>(std::strtoull(aRequest.conference.c_str(), nullptr, 10)));
    // Only the new form has a reserve block, so flags and keys are lost in the old one. Flags 5
    // include bit 4 and carry the key record; flags 3 leave it empty.
    if (aNewForm) WriteReserve(w, {aFlags, 0, (aFlags & 4) ? KeyRecord(aKey, aIv) : std::string(), {}});
    return w.Take();
}

std::string EncodeVoipCombined(uint32_t aChannel, uint16_t aFlags, const std::vector<std::string>& aPackets)
{
    // The header adds up to 19 bytes: type 1, count 1, channel 4, then 1, flags 2, three more
    // pairs and 4. EchoOf relies on that 19, and OnUnit on the flags starting at byte 7.
    Writer w;
    w.U8(pdu::kVoipCombined)
        .U8(static_cast<uint32_t>(aPackets.size()))
        .U32(aChannel)
        .U8(0)
        .U16(aFlags)
        .U16(0)
        .U16(0)
        .U16(0)
        .U32(0);
    w.U32(0);  // the 4 bytes the client skips
    // Each packet has its own 4-byte length before it. The count above is a single byte, so at
    // most 255 packets fit.
    for (const std::string& p : aPackets) w.U32(static_cast<uint32_t>(p.size())).Raw(p);
    return w.Take();
}

// Turns a client's PDU into what is sent back to it, with the session id replaced. Empty means
// that there is nothing to echo: an unlisted type, or a PDU too short for its field.
std::string EchoOf(std::string_view aPdu, uint32_t aSession)
{
    if (aPdu.empty()) return {};
    std::string out(aPdu);
    // Where the client's routing reads the session id; 72 is routed by session type.
    size_t at = 0;
    switch (static_cast<uint8_t>(aPdu[0])) {
        case pdu::kAppData39:
            at = 1;
            break;
        case pdu::kStrelvo:
            at = 2;
            break;
        case pdu::kStreaming:
            at = 5;
            break;
        case pdu::kSvcEngine:
            at = 13;
            break;
        case pdu::kCommand76:
            // Here the id is the last four bytes: a 10-byte PDU has it at 6. A PDU of four bytes
            // or fewer gives 0 and is not echoed.
            at = aPdu.size() >= 4 ? aPdu.size() - 4 : 0;
            break;
        case pdu::kVoipCombined:
            // As the client reads it, four bytes come between the header and the packets.
            if (aPdu.size() < 19) return {};
            return out.insert(19, 4, '\0');
        default:
            return {};
    }
    // Position 0 holds the type byte, so it can stand for "no place found". An id at 13 needs at
    // least 17 bytes.
    if (at == 0 || at + 4 > out.size()) return {};
    PutU32(out, at, aSession);
    return out;
}

// Tells RTP from RTCP by the payload type in the second byte.
bool IsRtp(std::string_view aUnit)
{
    if (aUnit.size() < 2) return false;
    // The top bit is RTP's marker and is masked off. An RTCP type such as 200 becomes 72, which is
    // neither in the static list nor 96 or above.
    const uint8_t pt = static_cast<uint8_t>(aUnit[1]) & 0x7F;
    static const uint8_t kStatic[] = {0, 4, 8, 9, 15, 18, 31, 34};
    if (pt >= 96) return true;
    for (uint8_t s : kStatic)
        if (pt == s) return true;
    return false;
}

DataSide::DataSide(Conference& aConference) : conference(aConference) {}

// Finds the credentials for a connection, the closest match first: those of the participant, those
// last seen for the session type, then entry 0, the last seen from anyone. Returns a copy, so the
// caller needs no lock.
DataSide::Ice DataSide::ClientIce(uint32_t aSessionType, std::optional<uint32_t> aParticipant)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (aParticipant)
        if (auto own = m_iceOf.find(*aParticipant); own != m_iceOf.end()) return own->second;
    auto it = m_ice.find(aSessionType);
    if (it == m_ice.end()) it = m_ice.find(0);
    return it == m_ice.end() ? Ice{} : it->second;
}

CrcKeys DataSide::ClientKeys(uint32_t aSessionType, std::optional<uint32_t> aParticipant)
{
    // The same order of search as in ClientIce; HasClientKeys has to agree with it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (aParticipant)
        if (auto own = m_keysOf.find(*aParticipant); own != m_keysOf.end()) return own->second;
    auto it = m_keys.find(aSessionType);
    if (it == m_keys.end()) it = m_keys.find(0);
    return it == m_keys.end() ? CrcKeys{} : it->second;
}

bool DataSide::HasClientKeys(uint32_t aSessionType, std::optional<uint32_t> aParticipant)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (aParticipant && m_keysOf.count(*aParticipant)) return true;
    // Attach stores each set of keys under 0 too, so after the first key request this holds for
    // all session types.
    return m_keys.count(aSessionType) || m_keys.count(0);
}

// Records which connection now holds a session and says whether it took over from another. If
// connection 4 binds, then 4 again, then 7, the results are false, false, true.
bool DataSide::NoteBind(uint32_t aConnection, const BindRequest& aRequest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new entry starts at 0, read below as "nobody yet", so connection numbers must not be 0.
    uint32_t& owner = m_bound[{aRequest.user, aRequest.session, aRequest.appType}];
    const bool rebuild = owner != 0 && owner != aConnection;
    owner = aConnection;
    return rebuild;
}

// Registers handlers on a command engine: two gather ICE credentials and CRC keys, the others bind
// and echo once the connection turns into a data connection.
void DataSide::Attach(McsCommandEngine& aEngine)
{
    // One count of units serves bind and echo alike, so with dropAfter 1 the bind itself meets the
    // fault.
    struct State {
        int units = 0;
        int binds = 0;
        bool silent = false;
        uint32_t session = 0;  // the bound session's id, where its echoes name it
    };
    // Shared by the bind and echo handlers, and freed with the last of them.
    auto state = std::make_shared<State>();
    // The handlers keep this plain pointer, so none of them may run after the engine is gone.
    McsCommandEngine* engine = &aEngine;
    const uint32_t connection = aEngine.Connection();
    Conference& c = conference;

    // The client's ICE credentials and CRC keys, for the media connections.
    aEngine.SetHandler(pdu::kSdpOffer,
                       [this, connection](std::string_view aPdu, int64_t) -> std::optional<std::vector<Output>> {
                           SdpPdu offer;
                           if (!Decode(aPdu.substr(1), offer)) return std::nullopt;
                           Ice ice;
                           size_t pos = 0;
                           // Walks the SDP line by line, with either line ending. A last line
                           // without a newline counts too: end is then the text's size, and pos
                           // passes it.
                           while (pos < offer.sdp.size()) {
                               size_t end = offer.sdp.find('\n', pos);
                               if (end == std::string::npos) end = offer.sdp.size();
                               std::string line = offer.sdp.substr(pos, end - pos);
                               if (!line.empty() && line.back() == '\r') line.pop_back();
                               // The first fragment and the first password win; later media
                               // sections that repeat them change nothing. The 12 here and the 10
                               // below are the lengths of the two prefixes.
                               if (line.rfind("a=ice-ufrag:", 0) == 0 && ice.ufrag.empty())
                                   ice.ufrag = line.substr(12);
                               if (line.rfind("a=ice-pwd:", 0) == 0 && ice.pwd.empty())
                                   ice.pwd = line.substr(10);
                               pos = end + 1;
                           }
                           // Looked up before m_mutex is taken, so the participants are not asked
                           // while it is held.
                           const std::optional<Participant> p = conference.participants.On(connection, offer.sessionType);
                           std::lock_guard<std::mutex> lock(m_mutex);
                           // Stored under three keys for ClientIce's search. Without a known
                           // participant the session type and 0 still get it. An offer lacking
                           // credentials overwrites the shared entries with empty ones.
                           if (p) m_iceOf[p->index] = ice;
                           m_ice[offer.sessionType] = ice;
                           m_ice[0] = ice;
                           return std::nullopt;
                       });
    aEngine.SetHandler(pdu::kCrcRequest,
                       [this, connection](std::string_view aPdu, int64_t) -> std::optional<std::vector<Output>> {
                           CrcRequest request;
                           if (!Decode(aPdu.substr(1), request)) return std::nullopt;
                           const std::optional<Participant> p = conference.participants.On(connection, request.sessionType);
                           std::lock_guard<std::mutex> lock(m_mutex);
                           // Stored like the ICE credentials, so that ClientKeys can fall back
                           // from participant to session type to the latest.
                           CrcKeys keys{request.key, request.iv};
                           if (p) m_keysOf[p->index] = keys;
                           m_keys[request.sessionType] = keys;
                           m_keys[0] = keys;
                           return std::nullopt;
                       });

    auto bind = [this, &c, engine, connection, state](std::string_view aPdu,
                                                      int64_t aNow) -> std::optional<std::vector<Output>> {
        std::vector<Output> out;
        BindRequest request;
        // A bind that cannot be decoded is noted and gets an empty list; it does not count as a
        // unit.
        if (!DecodeBind(aPdu, request)) {
            c.Note(aNow, connection, "bind", "undecoded", {{"length", Num(aPdu.size())}});
            return out;
        }
        c.Note(aNow, connection, "bind-pdu", ToHex(aPdu));
        if (!Admit(c, connection, aNow, engine->Udp(), 1, ++state->units, state->silent, out)) return out;
        const DataSettings d = c.script.Data();
        // Comes after Admit, so a bind that a fault swallowed does not take the session over from
        // its present connection.
        const bool rebuild = NoteBind(connection, request);
        Fields fields{{"app", "1"},
                      {"form", Num(request.type)},
                      {"count", Num(++state->binds)},
                      {"rebuild", rebuild ? "1" : "0"},
                      {"udp", engine->Udp() ? "1" : "0"}};
        // Returns before SetData, so this connection does not become a data connection by this
        // bind.
        if (rebuild && d.rebindUnanswered) {
            c.Note(aNow, connection, "bind", "unanswered", fields);
            return out;
        }
        // From here on the echo handler takes this connection's PDUs; before, it passes them by.
        engine->SetData(true);
        state->session = request.session;
        fields.push_back({"result", Num(d.bindResult)});
        fields.push_back({"answer", d.answer215 ? "215" : "22"});
        c.Note(aNow, connection, "bind", "answered", fields);
        out.push_back(
            {0, EncodeBindAnswer(request, d.bindResult, d.answer215, d.bindFlags, d.newKey, d.newIv)});
        return out;
    };
    aEngine.SetHandler(pdu::kBindData, bind);
    aEngine.SetHandler(pdu::kBindDataV2, bind);

    auto echo = [&c, engine, connection, state](std::string_view aPdu,
                                                int64_t aNow) -> std::optional<std::vector<Output>> {
        if (!engine->IsData()) return std::nullopt;  // a command connection's own PDU
        std::vector<Output> out;
        if (!Admit(c, connection, aNow, engine->Udp(), 1, ++state->units, state->silent, out)) return out;
        // When no bind has given a session id, the one from the script stands in. An empty echo is
        // still noted below, with "echoed" 0.
        std::string back = EchoOf(aPdu, state->session ? state->session : c.script.Mcs().session);
        c.Note(aNow, connection, "echo", Num(static_cast<uint8_t>(aPdu[0])),
               {{"app", "1"}, {"length", Num(aPdu.size())}, {"echoed", back.empty() ? "0" : "1"}});
        if (!back.empty()) out.push_back({0, std::move(back)});
        return out;
    };
    for (uint8_t type : {pdu::kAppData39, pdu::kVoipCombined, pdu::kCommand76, pdu::kSvcEngine, pdu::kStrelvo,
                         pdu::kStreaming})
        aEngine.SetHandler(type, echo);
}

// The connection keeps a reference to this DataSide, which must outlive it.
std::unique_ptr<MediaConnection> DataSide::NewMedia(uint32_t aConnection, bool aUdp, uint32_t aPeerAddress,
                                                    uint16_t aPeerPort)
{
    return std::make_unique<MediaConnection>(*this, aConnection, aUdp, aPeerAddress, aPeerPort);
}

MediaConnection::MediaConnection(DataSide& aSide, uint32_t aConnection, bool aUdp, uint32_t aPeerAddress,
                                 uint16_t aPeerPort)
    : m_side(aSide),
      m_conference(aSide.conference),
      m_dwConnection(aConnection),
      m_bUdp(aUdp),
      m_peerAddress(aPeerAddress),
      m_peerPort(aPeerPort)
{
}

// Puts the app type first in each note. It reads 0 until a bind or a binding request has settled
// it.
void MediaConnection::Note(int64_t aNow, std::string aKind, std::string aWhat, Fields aFields)
{
    aFields.insert(aFields.begin(), {"app", Num(m_appType)});
    m_conference.Note(aNow, m_dwConnection, std::move(aKind), std::move(aWhat), std::move(aFields));
}

uint32_t MediaConnection::SessionType() const
{
    // A known participant is the better source; the app type is only the fallback and may still
    // give 0.
    return m_owner ? m_owner->sessionType : SessionTypeOfApp(m_appType);
}

std::optional<uint32_t> MediaConnection::Owner() const
{
    return m_owner ? std::optional<uint32_t>(m_owner->index) : std::nullopt;
}

// Finds the participant by the part of a STUN username before the colon, the receiver's own
// fragment: "abcd:wxyz" looks up "abcd". Once found it stays; an unsuccessful lookup is tried
// again with the next request.
void MediaConnection::LearnOwner(std::string_view aUsername)
{
    if (m_owner) return;
    const size_t colon = aUsername.find(':');
    if (colon != std::string_view::npos) m_owner = m_conference.participants.ByUfrag(std::string(aUsername.substr(0, colon)));
}

// A datagram has its own bounds; on a stream the unit needs its 2-byte length in front, so 300
// bytes become 302.
std::string MediaConnection::Wire(std::string aUnit) const
{
    if (m_bUdp) return aUnit;
    return Writer().U16(static_cast<uint32_t>(aUnit.size())).Raw(aUnit).Take();
}

// Entry point for received bytes. On UDP a call brings one whole unit; on a stream it may bring
// part of one or several, so the rest waits in m_buffer.
std::vector<Output> MediaConnection::OnBytes(std::string_view aBytes, int64_t aNow)
{
    if (m_bBroken) return {};
    if (m_bUdp) {
        // Only the first datagram may be a raw bind. Later ones go straight to OnUnit, even if
        // they begin with the same byte.
        if (!m_bStarted && RawBindLength(aBytes) > 0) {
            m_bStarted = true;
            return OnRawBind(aBytes, aNow);
        }
        m_bStarted = true;
        return OnUnit(aBytes, aNow);
    }
    std::vector<Output> out;
    m_buffer.append(aBytes);
    // A rebuild's bind comes first and raw; after it every unit has its 2-byte length.
    if (!m_bStarted) {
        const long length = RawBindLength(m_buffer);
        // The start is still open: m_bStarted stays false and the next bytes are judged together
        // with these. With -1 the connection counts as started and the buffer is read as prefixed
        // units.
        if (length == 0) return out;
        m_bStarted = true;
        if (length > 0) {
            std::string pdu = m_buffer.substr(0, length);
            m_buffer.erase(0, length);
            out = OnRawBind(pdu, aNow);
        }
    }
    while (m_buffer.size() >= 2) {
        Reader r(m_buffer);
        const size_t length = r.U16();
        // An incomplete unit stays in the buffer with its length, so the next call reads that
        // length again.
        if (m_buffer.size() < 2 + length) break;
        // Copied out before the erase, because OnUnit works on a view of it.
        std::string unit = m_buffer.substr(2, length);
        m_buffer.erase(0, 2 + length);
        for (Output& o : OnUnit(unit, aNow)) out.push_back(std::move(o));
    }
    return out;
}

// Handles the unprefixed bind that opens a rebuilt connection, much as Attach's bind handler does
// on a data connection.
std::vector<Output> MediaConnection::OnRawBind(std::string_view aPdu, int64_t aNow)
{
    std::vector<Output> out;
    BindRequest request;
    if (!DecodeBind(aPdu, request)) {
        Note(aNow, "bind", "undecoded", {{"length", Num(aPdu.size())}});
        return out;
    }
    m_conference.Note(aNow, m_dwConnection, "bind-pdu", ToHex(aPdu));
    // Set before Admit, whose fault masks look at the app type, and before the notes that name it.
    m_appType = request.appType;
    if (!m_owner) m_owner = m_conference.participants.BySession(request.session);
    if (!Admit(m_conference, m_dwConnection, aNow, m_bUdp, m_appType, ++m_units, m_bSilent, out)) return out;
    const DataSettings d = m_conference.script.Data();
    // Called for its effect: this connection becomes the session's holder, so that a later bind
    // from another one counts as a rebuild.
    const bool rebuild = m_side.NoteBind(m_dwConnection, request);
    Fields fields{{"form", Num(request.type)}, {"rebuild", "1"}, {"udp", m_bUdp ? "1" : "0"}};
    (void)rebuild;  // a raw bind only ever starts a rebuild's connection
    if (d.rebindUnanswered) {
        Note(aNow, "bind", "unanswered", fields);
        return out;
    }
    // Flags fit only into the new form's reserve block, so any flag selects that form. The data
    // connection's bind follows answer215 instead.
    const bool newForm = d.bindFlags != 0;
    fields.push_back({"result", Num(d.bindResult)});
    fields.push_back({"answer", newForm ? "215" : "22"});
    Note(aNow, "bind", "answered", fields);
    // The answer goes raw as well: no length prefix, no trailer.
    out.push_back({0, EncodeBindAnswer(request, d.bindResult, newForm, d.bindFlags, d.newKey, d.newIv)});
    return out;
}

// Takes one whole unit: learns the app type where it can, counts the unit, lets Admit stage faults
// and then chooses the handler by the first byte.
std::vector<Output> MediaConnection::OnUnit(std::string_view aUnit, int64_t aNow)
{
    std::vector<Output> out;
    if (aUnit.empty()) {
        Note(aNow, "dropped", "empty");
        return out;
    }
    StunMessage message;
    // Done before Admit, so that a fault limited to some apps can strike on the very first binding
    // request. The flow is read high byte first: 00 03 is flow 3 and gives 0x60.
    if (LooksLikeStun(aUnit) && m_appType == 0 && StunDecode(aUnit, message))
        if (const std::string* flow = message.Find(kFlowAttribute); flow && flow->size() >= 2)
            m_appType = AppOfFlow(static_cast<uint16_t>((static_cast<uint8_t>((*flow)[0]) << 8) |
                                                        static_cast<uint8_t>((*flow)[1])));
    const uint8_t first = static_cast<uint8_t>(aUnit[0]);
    // 0x80 to 0xBF are the bytes whose top bits are 10, version 2 of RTP and RTCP. STUN starts
    // with 0 or 1, so the ranges cannot overlap.
    const bool media = first >= 0x80 && first <= 0xBF;
    // Both counts go up before Admit, which expects the current unit to be included.
    ++m_units;
    if (media) ++m_mediaUnits;
    // Counting media only lets the binding's STUN through, however many checks it takes.
    const int count = !m_conference.script.Data().dropCountsMedia ? m_units : media ? m_mediaUnits : 0;
    if (!Admit(m_conference, m_dwConnection, aNow, m_bUdp, m_appType, count, m_bSilent, out)) {
        // Output from a refusal means a close or reset, after which OnBytes ignores all input. A
        // silent connection is held back by m_bSilent instead.
        if (!out.empty()) m_bBroken = true;
        return out;
    }
    if (first < 2) return OnStun(aUnit, aNow);
    if (media) return OnMedia(aUnit, aNow);
    if (first == pdu::kVoipCombined || first == pdu::kSvcEngine || first == pdu::kStreaming) {
        Fields fields{{"length", Num(aUnit.size())}, {"bytes", Prefix(aUnit)}};
        // 72: the first of its u16 values carries 0x100 for an encrypted payload.
        if (first == pdu::kVoipCombined && aUnit.size() >= 9)
            fields.push_back({"encrypted", (static_cast<uint8_t>(aUnit[7]) & 1) ? "1" : "0"});
        if (m_owner) fields.push_back({"session", Num(m_owner->session)});
        Note(aNow, "media-pdu", Num(first), std::move(fields));
        return out;
    }
    Note(aNow, "dropped", "unknown", {{"first", Num(first)}, {"length", Num(aUnit.size())}});
    return out;
}

// Handles both halves of the connectivity check: responses to the sim's own requests are only
// noted, while the client's requests are checked and answered.
std::vector<Output> MediaConnection::OnStun(std::string_view aUnit, int64_t aNow)
{
    std::vector<Output> out;
    StunMessage message;
    std::string why;
    if (!StunDecode(aUnit, message, &why)) {
        Note(aNow, "stun", "dropped", {{"reason", why}});
        return out;
    }
    const McsSettings mcs = m_conference.script.Mcs();
    if (message.type == stun::kBindingSuccess || message.type == stun::kBindingError) {
        // The id is removed when its response arrives, so a second copy of the same response is
        // noted as unexpected.
        const bool ours = m_ownIds.erase(message.id) > 0;
        const DataSide::Ice ice = m_side.ClientIce(SessionType(), Owner());
        // A response is signed with the same password as its request, and SendBindingRequest signs
        // with the client's.
        const StunCheck mi = StunCheckIntegrity(aUnit, ice.pwd);
        Note(aNow, "stun", ours ? "response" : "unexpected response",
             {{"class", message.type == stun::kBindingSuccess ? "success" : "error"},
              {"integrity", mi == StunCheck::kGood  ? "good"
                            : mi == StunCheck::kBad ? "bad"
                                                    : "missing"},
              {"fingerprint", StunCheckFingerprint(aUnit) == StunCheck::kGood ? "good" : "not good"}});
        return out;
    }
    if (message.type != stun::kBindingRequest) {
        Note(aNow, "stun", "dropped", {{"reason", "class"}, {"type", Num(message.type)}});
        return out;
    }
    const std::string* username = message.Find(stun::kUsername);
    if (username) LearnOwner(*username);
    // The client must put this side's fragment first. With prefix "abcd:", the username "abcd:"
    // alone is refused and "abcd:x" passes.
    const std::string prefix = (m_owner ? m_owner->ufrag : mcs.iceUfrag) + ":";
    // The first failed check gives the reason. Integrity has to be present and good, while a
    // fingerprint may be missing and is refused only when wrong.
    const char* refusal = nullptr;
    if (!username || username->size() <= prefix.size() || username->compare(0, prefix.size(), prefix) != 0)
        refusal = "username";
    else if (StunCheckIntegrity(aUnit, mcs.icePwd) != StunCheck::kGood)
        refusal = "integrity";
    else if (StunCheckFingerprint(aUnit) == StunCheck::kBad)
        refusal = "fingerprint";
    if (refusal) {
        Note(aNow, "stun", "dropped", {{"reason", refusal}});
        return out;
    }
    const DataSettings d = m_conference.script.Data();
    // Only requests that passed the checks count, so refused ones do not move stunStopFrom closer.
    ++m_stunRequests;
    Fields fields{{"count", Num(m_stunRequests)},
                  {"use-candidate", message.Has(stun::kUseCandidate) ? "1" : "0"},
                  {"udp", m_bUdp ? "1" : "0"}};
    // With 3, requests 1 and 2 are answered and all from the third on are not; 0 switches this
    // off.
    if (d.stunStopFrom > 0 && m_stunRequests >= d.stunStopFrom) {
        Note(aNow, "stun", "unanswered", fields);
        return out;
    }
    StunMessage answer;
    answer.type = stun::kBindingSuccess;
    // The client matches an answer to its request by this id.
    answer.id = message.id;
    answer.Add(stun::kXorMappedAddress, StunXorAddress(m_peerAddress, m_peerPort));
    out.push_back({d.stunDelayMs, Wire(StunEncode(answer, &mcs.icePwd, true))});
    fields.push_back({"delay", Num(d.stunDelayMs)});
    Note(aNow, "stun", "answered", fields);
    // The sim's own check goes out with an answered request, and only once. If credentials were
    // missing the flag stays false, and the next request brings another try.
    if (d.stunRequests && !m_bOwnRequestSent)
        for (Output& o : SendBindingRequest(aNow)) out.push_back(std::move(o));
    return out;
}

std::vector<Output> MediaConnection::SendBindingRequest(int64_t aNow)
{
    const DataSide::Ice ice = m_side.ClientIce(SessionType(), Owner());
    if (ice.pwd.empty() || ice.ufrag.empty()) {
        Note(aNow, "stun", "no request", {{"reason", "no client ICE credentials"}});
        return {};
    }
    m_bOwnRequestSent = true;
    const McsSettings mcs = m_conference.script.Mcs();
    StunMessage request;
    // Three 4-byte values make the 12 bytes of a STUN transaction id. Connection number and
    // counter keep ids apart between connections and between requests.
    request.id = Writer().U32(0x73696D21).U32(m_dwConnection).U32(m_nextId++).Take();
    // The receiver's fragment comes first, so here the client's leads: the reverse of what OnStun
    // expects from the client.
    request.Add(stun::kUsername, ice.ufrag + ":" + (m_owner ? m_owner->ufrag : mcs.iceUfrag));
    request.AddU32(stun::kPriority, kPriority);
    request.AddU64(stun::kIceControlling, kTieBreaker);
    // Remembered so that OnStun can recognise the response.
    m_ownIds.insert(request.id);
    Note(aNow, "stun", "request");
    return {Output{0, Wire(StunEncode(request, &ice.pwd, true))}};
}

// Checks a media packet's trailer where one is due, then sends the packet back with a trailer made
// from this side's own keys.
std::vector<Output> MediaConnection::OnMedia(std::string_view aUnit, int64_t aNow)
{
    std::vector<Output> out;
    const uint32_t sessionType = SessionType();
    const McsSettings mcs = m_conference.script.Mcs();
    const DataSettings d = m_conference.script.Data();
    // Both are needed: the script must switch CRC on, and keys from a client must be known, as a
    // trailer cannot be checked without them.
    const bool crc = mcs.crcEnable != 0 && m_side.HasClientKeys(sessionType, Owner());
    std::string_view packet = aUnit;
    if (crc) {
        // On a good verdict packet shrinks to the part before the trailer; otherwise the unit is
        // noted and not echoed.
        const TrailerVerdict verdict = CheckTrailer(aUnit, m_side.ClientKeys(sessionType, Owner()), &packet);
        Note(aNow, "trailer", VerdictName(verdict), {{"length", Num(aUnit.size())}});
        if (verdict != TrailerVerdict::kGood) return out;
    } else {
        Note(aNow, "trailer", "none", {{"length", Num(aUnit.size())}});
    }
    std::string echo(packet);
    const CrcKeys own{mcs.crcKey, mcs.crcIv};
    bool trailer = false;
    // Numbers the echoes from 1, with or without a trailer, so badTrailerOn 5 means the fifth
    // echo. Packets refused above are not counted.
    ++m_sent;
    if ((crc || d.trailerWithoutKeys) && own.Usable()) {
        std::string t = MakeTrailer(packet, own);
        if (m_sent == d.badTrailerOn) {
            // Changes four bits of the encrypted block. Decryption spreads that over the whole
            // block, so the CRC read from it all but surely no longer fits, while the length stays
            // right.
            t[0] = static_cast<char>(t[0] ^ 0x5A);
            Fields fields{{"packet", Num(m_sent)}};
            // The road counts the echoes each session loses to this.
            if (m_owner) fields.push_back({"session", Num(m_owner->session)});
            Note(aNow, "fault", "bad trailer", std::move(fields));
        }
        echo += t;
        trailer = true;
    }
    Note(aNow, "echo", IsRtp(packet) ? "rtp" : "rtcp",
         {{"length", Num(packet.size())}, {"trailer", trailer ? "1" : "0"}, {"udp", m_bUdp ? "1" : "0"}});
    // The length prefix covers the trailer: a 100-byte packet with its trailer has length 116 and
    // takes 118 bytes on a stream.
    out.push_back({0, Wire(std::move(echo))});
    return out;
}

}  // namespace sim
