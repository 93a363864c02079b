/*
 * Builds a ticket URL, requests it over HTTP or HTTPS channels and passes the outcome and the
 * response to the client session. Both Connect forms run BeginRequest, a Format step and then
 * Finish, which opens one channel, or two that race when the server type is 1 and the request is
 * not a breakout. OnConnect moves the winner of a race into m_pHttpChannel, the channel that Send
 * and OnReceive use. m_bSettled keeps a request to one connect report. View-only requests carry
 * their ticket in a form body, sent once the channel is connected. Strings that held a ticket are
 * overwritten after use.
 */
#include "transport/mcc_transport.h"

#include <torvel/client_session.h>
#include <torvel/session_codes.h>

#include <utility>

#include "dorn/message_block.h"
#include "foundation/decimal_text.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/safe_memory.h"
#include "foundation/session_log.h"
#include "vq/cert_store.h"
#include "vq/channel_manager.h"
#include "vq/http_url.h"
#include "vq/net_result.h"
#include "vq/transport_options.h"

namespace _NEWCS_ {

namespace {

constexpr const char* kConnect = "CMmMccTransport::Connect";
constexpr const char* kFormatTicket = "CMmMccTransport::FormatTicket";
constexpr const char* kFormatBOTicket = "CMmMccTransport::FormatBOTicket";
constexpr const char* kFormatViewOnly = "CMmMccTransport::FormatViewOnlyTicket";
constexpr const char* kOnConnect = "CMmMccTransport::OnConnect";

// Option ids for Option<T>(). The type asked for goes with the id: 10 is read as uint32_t, 14 as
// uint8_t and 25 as CMmReserveInfo. A null result means the option is treated as not set.
constexpr uint32_t kOptMccHttp = 10;
constexpr uint32_t kOptHybrid = 14;
constexpr uint32_t kOptReserveInfo = 25;
// 1,048,576, given to the channel in OnConnect through CM_OPT_TRANSPORT_132 before the session is
// told of the connection.
constexpr uint32_t kResponseBodyCap = 0x100000;
constexpr int32_t kNoCertificateId = -1;
// The reason the session hears when the channel asks for more data: the request is out,
// so the channel is dropped.
constexpr CmResult kReasonChannelSendReady = 0x46004138;
// The channel-creation flag of the MCC channels.
constexpr uint32_t kChannelFlag = 4;

// Each path has to contain "smi?", because SplitViewOnly cuts there. A session type with no path
// gives null, which makes FormatTicket fail before it has appended anything.
const char* PathOf(uint8_t sessionType)
{
    switch (sessionType) {
        case 4: return "/qmvmv.smi?ticket=";
        case 8: return "/qmvma.smi?ticket=";
        case 16: return "/qmvns.smi?ticket=";
        case 32: return "/qmvms.smi?ticket=";
        case 64: return "/qmvas.smi?ticket=";
        default: return nullptr;
    }
}

// Takes the length from the caller and needs no terminating zero. A null pointer or a zero length
// appends nothing.
void AppendBytes(std::string& text, const uint8_t* bytes, uint32_t length)
{
    if (bytes && length) text.append(reinterpret_cast<const char*>(bytes), length);
}

// The count must not be negative: the cast to size_t would turn -1 into a huge length.
void AppendDecimal(std::string& text, const uint8_t* digits, int32_t count)
{
    text.append(reinterpret_cast<const char*>(digits), static_cast<size_t>(count));
}

// The MCC address as the log may show it: a value that would break the request line is
// named by its length only.
std::string AddressText(const char* address)
{
    if (!address) return "(null)";
    std::string_view text(address);
    // The bytes are compared as unsigned. As a signed char, 0xC3 would be -61 and count as a
    // control character, so non-ASCII text would be hidden too. With this test "a b" is logged as
    // "(3 bytes, not printable)".
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return "(" + std::to_string(text.size()) + " bytes, not printable)";
    return std::string(text);
}

// Overwrites the bytes before clearing, since clear() only resets the length and leaves the
// characters in the buffer. memset_s is used because a plain memset before a clear may be
// optimised away.
void Cleanse(std::string& text)
{
    if (!text.empty()) memset_s(text.data(), text.size(), 0, text.size());
    text.clear();
}

// The view-only split: the path up to and including "smi" goes to the URL, what follows
// "smi?" becomes the form body.
bool SplitViewOnly(const std::string& text, std::string& urlPart, std::string& body)
{
    // For "/qmvmv.smi?ticket=AB&mcsip=" the match is at 7: the URL part is the first 10
    // characters, "/qmvmv.smi", and the body starts at 11 with "ticket=AB". The question mark goes
    // to neither. Without a match both outputs stay untouched.
    const size_t at = text.find("smi?");
    if (at == std::string::npos) return false;
    urlPart.assign(text, 0, at + 3);
    body.assign(text, at + 4, std::string::npos);
    return true;
}

}  // namespace

// What both forms of Connect hand to the channel set-up.
struct CMmMccTransport::Request {
    const char* address;
    uint16_t port;
    // Set by the second form of Connect. It rules out the race in Open and puts the "BO, " prefix
    // on log lines.
    bool breakout;
    std::string& url;  // holds the ticket: cleansed once the request is open
};

// Neither pointer is checked here. Without a channel manager Open fails; without a session the
// events are dropped and the view-only and breakout formats fail.
CMmMccTransport::CMmMccTransport(CCmChannelManager* channelManager, IMmMccTransportOwner* clientSession)
    : m_pClientSession(clientSession), m_pChannelManager(channelManager)
{
    TV_LOG(1, "CMmMccTransport::CMmMccTransport", "pClientSession " << static_cast<const void*>(clientSession));
}

CMmMccTransport::~CMmMccTransport()
{
    TV_LOG(1, "CMmMccTransport::~CMmMccTransport", "");
    // The channels go before the body is wiped, because the block sent for a view-only request
    // lies over the bytes of m_strPostBody.
    Disconnect(0);  // releases every channel still held
    Cleanse(m_strPostBody);
}

// The count uses the null mutex, so references may be taken and released on one thread only.
uint32_t CMmMccTransport::AddReference()
{
    TV_LOG(1, "CMmMccTransport::AddReference", "");
    return CCmReferenceControlT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CMmMccTransport::ReleaseReference()
{
    TV_LOG(1, "CMmMccTransport::ReleaseReference", "");
    return CCmReferenceControlT<CCmMutexNullSingleThread>::ReleaseReference();
}

bool CMmMccTransport::IsSSLCertError(int32_t result)
{
    return CmIsCertificateResult(static_cast<CmResult>(result));
}

// A setter in spite of its name. FormatBOTicket reads the flag: when it is not 0, the sequence
// number is sent even if a breakout host is given.
void CMmMccTransport::IsReconnect(uint32_t flag)
{
    TV_LOG(1, "CMmMccTransport::IsReconnect", "");
    m_bIsReconnect = flag;
}

void CMmMccTransport::NeetToConnectAnotherMCC(uint32_t flag)
{
    TV_LOG(1, "CMmMccTransport::NeetToConnectAnotherMCC", "");
    m_bNeedAnotherMcc = flag;
}

// ---------------------------------------------------------------------------------------
// The request

CmResult CMmMccTransport::Connect(char* pszMccAddr, uint16_t port, uint8_t sessionType, uint8_t* lpTicket,
                                  uint32_t ticketLen, uint8_t* lpLocationId, uint32_t locationIdLen,
                                  CCmString* pMcsAddr, uint8_t* lpToken, uint32_t tokenLen, uint8_t bViewOnly)
{
    TV_LOG(1, kConnect,
           "addr = " << AddressText(pszMccAddr) << ",port = " << port << ",sessiontype = " << unsigned(sessionType)
                     << ",bViewOnly" << unsigned(bViewOnly));
    uint16_t chosenPort = 0;
    std::string url;
    CmResult rv = BeginRequest(pszMccAddr, lpTicket, port, bViewOnly, url, chosenPort);
    if (rv != CM_OK) return rv;
    if (bViewOnly) {
        std::string text;
        // The view-only text is built apart from url, so that the ticket can be split off into the
        // form body and the URL gets nothing but the path.
        rv = FormatViewOnlyTicket(text, sessionType, lpTicket, ticketLen, pMcsAddr, lpLocationId, locationIdLen,
                                  lpToken, tokenLen, 1, url);
        std::string path;
        std::string body;
        if (rv == CM_OK && !SplitViewOnly(text, path, body)) rv = CM_ERROR_FAILURE;
        if (rv == CM_OK) {
            url += path;
            SetPostBody(body);
        }
        // Reached on failure as well, so a half-built text with the ticket in it is wiped too.
        Cleanse(text);
        Cleanse(body);
    } else {
        rv = FormatTicket(url, sessionType, lpTicket, ticketLen, pMcsAddr, lpLocationId, locationIdLen, lpToken,
                          tokenLen);
    }
    return Finish(rv, {pszMccAddr, chosenPort, false, url});
}

CmResult CMmMccTransport::Connect(uint32_t boHost, uint16_t boSequence, char* pszMccAddr, uint16_t port,
                                  uint8_t sessionType, uint8_t* lpTicket, uint32_t ticketLen, uint8_t* lpLocationId,
                                  uint32_t locationIdLen, CCmString* pMcsAddr, uint8_t* lpToken, uint32_t tokenLen,
                                  uint32_t bIsNewToken, uint8_t bViewOnly)
{
    TV_LOG(1, kConnect,
           "BO ,host " << boHost << ",wSequence = " << boSequence << ",addr = " << AddressText(pszMccAddr)
                       << ",port = " << port << ",sessiontype = " << unsigned(sessionType));
    uint16_t chosenPort = 0;
    std::string url;
    CmResult rv = BeginRequest(pszMccAddr, lpTicket, port, bViewOnly, url, chosenPort);
    if (rv != CM_OK) return rv;
    // Unlike the other form, this one leaves the view-only split to FormatBOTicket, which still
    // has breakout parameters to add before the text is cut.
    rv = FormatBOTicket(url, sessionType, lpTicket, ticketLen, pMcsAddr, boHost, boSequence, lpLocationId,
                        locationIdLen, lpToken, tokenLen, bIsNewToken, bViewOnly);
    return Finish(rv, {pszMccAddr, chosenPort, true, url});
}

// Takes the result of the formatting instead of being skipped on failure, so that the URL is wiped
// on every path. The request is const, but its url is a reference and can still be cleared.
CmResult CMmMccTransport::Finish(CmResult formatted, const Request& request)
{
    CmResult rv = formatted;
    if (rv != CM_OK) {
        TV_LOG(3, kConnect, (request.breakout ? "BO, " : "") << "Error formating");
    } else {
        TV_LOG(1, kConnect, "strMCCAddr = ******");
        rv = Open(request);
    }
    Cleanse(request.url);
    return rv;
}

CmResult CMmMccTransport::BeginRequest(const char* pszMccAddr, const uint8_t* lpTicket, uint16_t port,
                                       uint8_t bViewOnly, std::string& url, uint16_t& chosenPort)
{
    if (!pszMccAddr) {
        TV_CHECK_FAILED(kConnect, "pszMccAddr");
        return CM_ERROR_NULL_POINTER;
    }
    if (!lpTicket) {
        TV_CHECK_FAILED(kConnect, "lpTicket");
        return CM_ERROR_NULL_POINTER;
    }
    // The session's sink hears the status before the old channels are dropped and before anything
    // is formatted, so it can arrive for a request that then fails.
    if (m_pClientSession) {
        if (IMmClientSessionSink* sink = m_pClientSession->Sink())
            sink->OnSessionStatus(m_pClientSession->SessionId(), MM_SESSION_STATUS_MCC_REQUESTED);
    }
    m_bViewOnly = bViewOnly;
    // The order matters: Disconnect drops the channels of an earlier request and marks it settled.
    // Clearing the mark first would leave it set, and OnConnect would ignore every report of the
    // new request.
    Disconnect(0);
    m_bSettled = false;
    const uint32_t* plain = Option<uint32_t>(kOptMccHttp);
    if (plain && *plain != 0) {
        // The host asked for it; the ticket then crosses the network in the clear.
        TV_LOG(2, kConnect, "MCC request over plain HTTP, port = " << port);
        url = "http://";
        chosenPort = port;
    } else {
        url = "https://";
        // The caller's port counts only for plain HTTP. With HTTPS, a call with port 8080 still
        // connects to 443.
        chosenPort = 443;
    }
    url += pszMccAddr;
    return CM_OK;
}

CmResult CMmMccTransport::Open(const Request& request)
{
    CCmHttpUrl* url = nullptr;
    if (!m_pChannelManager || m_pChannelManager->CreateUrl(url, request.url) != CM_OK || !url) {
        TV_LOG(3, kConnect, (request.breakout ? "BO, " : "") << "Error creating url");
        return CM_ERROR_FAILURE;
    }
    // The port is set on the URL object and is not part of the URL text.
    url->SetPortA(request.port);
    // Two channels are opened to the same URL and the first to connect is kept. Breakout requests
    // use a single channel whatever the server type.
    const bool raced = !request.breakout && ServerType() == 1;
    CmResult rv = CM_OK;
    if (raced) {
        rv = CreateChannel(m_pHttpChannel1, url, "Error creating Http client1");
        if (rv == CM_OK) rv = CreateChannel(m_pHttpChannel2, url, "Error creating Http client2");
    } else {
        rv = CreateChannel(m_pHttpChannel, url,
                           request.breakout ? "BO, Error creating Http client" : "Error creating Http client");
    }
    // Gives back the reference from CreateUrl once the channels are made, before the result is
    // looked at, so a failed creation releases it too.
    url->ReleaseReference();
    if (rv != CM_OK) return rv;
    return raced ? OpenRaced(request) : OpenSingle(request);
}

CmResult CMmMccTransport::CreateChannel(ICmChannelHttpClient*& channel, CCmHttpUrl* url, const char* failure)
{
    // A channel already held is kept as it is. After the Disconnect in BeginRequest all three
    // slots are empty, so each request gets new ones.
    if (channel) return CM_OK;
    if (m_pChannelManager->CreateChannelHttpClient(channel, url, kChannelFlag) == CM_OK && channel) return CM_OK;
    TV_LOG(3, kConnect, failure);
    // Covers a call that failed but still filled the slot; for an empty slot Drop does nothing.
    Drop(channel);
    return CM_ERROR_FAILURE;
}

CmResult CMmMccTransport::HostText(const char* pszMccAddr, uint16_t port, std::string& host)
{
    uint8_t digits[16];
    const int32_t count = UIntToDecimal(digits, sizeof digits, port);
    if (count <= 0) {
        TV_LOG(3, kConnect, "port=" << port);
        return CM_ERROR_FAILURE;
    }
    std::string colonPort = ":";
    AppendDecimal(colonPort, digits, count);
    // With port 8080, "h1" becomes "h1:8080", while "h1:8080" stays unchanged.
    host = pszMccAddr;
    // An address that already names the port somewhere is taken as it is.
    if (host.find(colonPort) == std::string::npos) host += colonPort;
    return CM_OK;
}

void CMmMccTransport::SetRedirectionHeaders(ICmChannelHttpClient* channel, const std::string& host)
{
    channel->SetMethod("GET");
    channel->SetHeader("X-QMV-Redirection-Address", "http://" + host);
    channel->SetHeader("Host", host);
}

CmResult CMmMccTransport::OpenRaced(const Request& request)
{
    std::string host;
    if (HostText(request.address, request.port, host) != CM_OK) return CM_ERROR_FAILURE;
    // The results are keyed by channel address. A new channel may get the address of a released
    // one, and an old entry would then pass for its result.
    m_mapChannelResult.clear();
    SetRedirectionHeaders(m_pHttpChannel1, host);
    SetRedirectionHeaders(m_pHttpChannel2, host);
    // OnConnect picks its path by this flag, so it is set before either channel is opened.
    m_bRaced = true;
    // A channel whose open is refused never reports: its refusal stands as its result, so
    // that the other channel's failure still completes the pair.
    const CmResult first = m_pHttpChannel1->OpenChannel(this);
    if (first != CM_OK) m_mapChannelResult.emplace(m_pHttpChannel1, first);
    const CmResult second = m_pHttpChannel2->OpenChannel(this);
    if (second != CM_OK) m_mapChannelResult.emplace(m_pHttpChannel2, second);
    // The caller gets the result of the second open. If only the first was refused, that shows in
    // the map alone: should the second then fail to connect, both count as failed and the session
    // gets its report.
    return second;
}

CmResult CMmMccTransport::OpenSingle(const Request& request)
{
    // Server type 1 comes here with breakout requests, as its other requests are raced.
    if (ServerType() == 1) {
        std::string host;
        if (HostText(request.address, request.port, host) != CM_OK) return CM_ERROR_FAILURE;
        SetRedirectionHeaders(m_pHttpChannel, host);
    }
    m_bRaced = false;
    if (m_bViewOnly) {
        // Has to follow SetRedirectionHeaders, which sets GET. The form body is not sent here but
        // by OnConnect, when the connection is up.
        m_pHttpChannel->SetMethod("POST");
        m_pHttpChannel->SetHeader("Content-Type", "x-www-form-urlencoded");
        const CmResult rv = m_pHttpChannel->OpenChannel(this);
        TV_LOG(1, kConnect, "CMmMccTransport:Connect, ViewOnly,Post,strMCCAddr = ******");
        return rv;
    }
    m_pHttpChannel->SetMethod("GET");
    return m_pHttpChannel->OpenChannel(this);
}

CmResult CMmMccTransport::FormatTicket(std::string& url, uint8_t sessionType, const uint8_t* lpTicket,
                                       uint32_t ticketLen, const CCmString* pMcsAddr, const uint8_t* lpLocationId,
                                       uint32_t locationIdLen, const uint8_t* lpToken, uint32_t tokenLen)
{
    TV_LOG(1, kFormatTicket, "");
    const char* path = PathOf(sessionType);
    if (!path) return CM_ERROR_FAILURE;
    url += path;
    AppendBytes(url, lpTicket, ticketLen);
    // A location id whose first byte is zero counts as empty, even if its length is not 0.
    if (!m_bOmitLocation && lpLocationId && locationIdLen && lpLocationId[0] != 0) {
        url += "&locationid=";
        AppendBytes(url, lpLocationId, locationIdLen);
    }
    // The parameter is written even when there is no address, so the text may contain "&mcsip="
    // with an empty value.
    url += "&mcsip=";
    if (!m_bOmitLocation && pMcsAddr) url += *pMcsAddr;
    if (m_pClientSession) {
        const uint8_t* hybrid = Option<uint8_t>(kOptHybrid);
        if (sessionType == 8 && hybrid && *hybrid == 1) url += "&hybrid=1";
        // The limit decides which parameter may follow. Id 123456 is above 9999, so with server
        // type 1 a required version other than 0 adds "&version=". With other server types it is
        // below 999999, and "&spalocationid=" is added instead if that id is not empty. The two
        // never appear together.
        const uint64_t threshold = m_pClientSession->ServerType() == 1 ? 9999 : 999999;
        const uint64_t confId = m_pClientSession->ConfId();
        const uint32_t requiredVer = m_pClientSession->RequiredVer();
        if (requiredVer != 0) {
            uint8_t digits[32];
            const int32_t count = UIntToDecimal(digits, sizeof digits, requiredVer);
            if (count <= 0) {
                TV_LOG(3, kFormatTicket, "requver=" << requiredVer);
                return CM_ERROR_FAILURE;
            }
            if (confId > threshold) {
                url += "&version=";
                AppendDecimal(url, digits, count);
            }
        }
        const CCmString& spaLocationId = m_pClientSession->SPALocationId();
        if (confId <= threshold && !spaLocationId.empty()) url += "&spalocationid=" + spaLocationId;
        if (m_pClientSession->OptRoomFlag() != 0) url += "&harvlon=1";
    } else {
        // A missing session is only logged here: the parameters that depend on it are left out and
        // the ticket is still built.
        TV_LOG(3, kFormatTicket, "ClientSess: Null");
    }
    if (lpToken && tokenLen) {
        url += "&cbtoken=";
        AppendBytes(url, lpToken, tokenLen);
    }
    if (m_pClientSession) {
        const CMmReserveInfo* reserve = Option<CMmReserveInfo>(kOptReserveInfo);
        if (reserve && reserve->m_dwSecondValue == 1) url += "&confidver=1";
    }
    return CM_OK;
}

CmResult CMmMccTransport::FormatBOTicket(std::string& url, uint8_t sessionType, const uint8_t* lpTicket,
                                         uint32_t ticketLen, const CCmString* pMcsAddr, uint32_t boHost,
                                         uint16_t boSequence, const uint8_t* lpLocationId, uint32_t locationIdLen,
                                         const uint8_t* lpToken, uint32_t tokenLen, uint32_t bIsNewToken,
                                         uint8_t bViewOnly)
{
    TV_LOG(1, kFormatBOTicket, "bIsNewToken = " << bIsNewToken << "bviewOnly = " << unsigned(bViewOnly));
    // Keeps the scheme and address, since the view-only path replaces url with a text that starts
    // at the path.
    const std::string start = url;
    CmResult rv;
    if (bViewOnly) {
        std::string text;
        rv = FormatViewOnlyTicket(text, sessionType, lpTicket, ticketLen, pMcsAddr, lpLocationId, locationIdLen,
                                  lpToken, tokenLen, 1, url);
        Cleanse(url);
        // Moved before rv is checked, so that after a failure the ticket text is in url, where
        // Finish wipes it.
        url = std::move(text);
    } else {
        rv = FormatTicket(url, sessionType, lpTicket, ticketLen, pMcsAddr, lpLocationId, locationIdLen, lpToken,
                          tokenLen);
    }
    if (rv != CM_OK) return rv;
    // FormatTicket accepts a missing session, but the options read below need one.
    if (!m_pClientSession) {
        TV_CHECK_FAILED(kFormatBOTicket, "m_pClientSession");
        return CM_ERROR_FAILURE;
    }
    url += "&bo=1";
    // Three outcomes. Session type 32, or 8 with OptHybrid 1, sends OptValue15. Otherwise
    // boSequence is sent if there is no host or this is a reconnect. With boHost 7 and no
    // reconnect, no "&sequenceid=" is added.
    if (sessionType == 32 || (sessionType == 8 && m_pClientSession->OptHybrid() == 1)) {
        uint8_t digits[16];
        const int32_t count = UIntToDecimal(digits, sizeof digits, m_pClientSession->OptValue15());
        url += "&sequenceid=";
        AppendDecimal(url, digits, count);
    } else if (boHost == 0 || m_bIsReconnect != 0) {
        uint8_t digits[16];
        const int32_t count = UIntToDecimal(digits, sizeof digits, boSequence);
        if (count <= 0) {
            TV_LOG(3, kFormatBOTicket, "sequ=" << boSequence);
            return CM_ERROR_FAILURE;
        }
        url += "&sequenceid=";
        AppendDecimal(url, digits, count);
    }
    if (bIsNewToken) {
        TV_LOG(1, kFormatBOTicket, "add &isnew=1");
        url += "&isnew=1";
    }
    if (bViewOnly) {
        std::string path;
        std::string body;
        if (!SplitViewOnly(url, path, body)) return CM_ERROR_FAILURE;
        SetPostBody(body);
        Cleanse(body);
        Cleanse(url);
        url = start + path;
    }
    return CM_OK;
}

CmResult CMmMccTransport::FormatViewOnlyTicket(std::string& out, uint8_t sessionType, const uint8_t* lpTicket,
                                               uint32_t ticketLen, const CCmString* pMcsAddr,
                                               const uint8_t* lpLocationId, uint32_t locationIdLen,
                                               const uint8_t* lpToken, uint32_t tokenLen, uint8_t,
                                               const std::string& urlSoFar)
{
    const size_t scheme = urlSoFar.find("://");
    const std::string host = scheme == std::string::npos ? std::string() : urlSoFar.substr(scheme + 3);
    TV_LOG(1, kFormatViewOnly, "CMmMccTransport::FormatViewOnlyTicket()");
    CmResult rv =
        FormatTicket(out, sessionType, lpTicket, ticketLen, pMcsAddr, lpLocationId, locationIdLen, lpToken, tokenLen);
    if (rv != CM_OK) return rv;
    if (!m_pClientSession) {
        TV_CHECK_FAILED(kFormatViewOnly, "m_pClientSession");
        return CM_ERROR_FAILURE;
    }
    out += "&viewonly=1&joinmcc=";
    out += host;
    return CM_OK;
}

// ---------------------------------------------------------------------------------------
// Channel events

void CMmMccTransport::OnConnect(CmResult aReason, ICmChannel* aChannelId, int32_t aCertErrorId)
{
    TV_LOG(1, kOnConnect, "aResult = " << aReason << ",channel id = " << static_cast<const void*>(aChannelId));
    uint32_t detail = 0;
    if (aChannelId) {
        detail = aChannelId->GetDetailError();
        TV_LOG(1, kOnConnect, "detail error = " << detail);
    }
    if (m_bSettled) {
        // The request has had its one report (or was dropped): nothing more reaches the session.
        TV_LOG(1, kOnConnect, "report after the outcome, ignored");
        return;
    }

    // Tested before the race: a certificate error on one raced channel ends the whole request,
    // without waiting for the other channel.
    if (IsSSLCertError(static_cast<int32_t>(aReason))) {
        TV_LOG(1, kOnConnect, "MCC ssl certification, errId=" << aCertErrorId);
        // Settled before the session is called, so a later connect report, such as that of the
        // other raced channel, is ignored. The channels stay held until the next Disconnect.
        Settle();
        if (!m_pClientSession) return;
        if (aCertErrorId == kNoCertificateId) {
            // No certificate to show, but the session still hears of the failure.
            TV_CHECK_FAILED(kOnConnect, "errId != -1");
        } else {
            CCmString certificate = GetCertificate(static_cast<uint32_t>(aCertErrorId));
            if (!certificate.empty()) m_pClientSession->OnTPSecurityCertification(1, certificate);
        }
        // Sent for each certificate failure, after the certificate itself if one was found.
        m_pClientSession->OnSSLCertification(aReason, nullptr, detail);
        return;
    }

    if (m_bRaced) {
        if (aReason == CM_OK && aChannelId && aChannelId == m_pHttpChannel1) {
            TV_LOG(1, kOnConnect, "m_pHttpChannel1= " << static_cast<const void*>(m_pHttpChannel1)
                                                      << " aChannelId= " << static_cast<const void*>(aChannelId));
            Promote(m_pHttpChannel1, m_pHttpChannel2);
        } else if (aReason == CM_OK && aChannelId && aChannelId == m_pHttpChannel2) {
            TV_LOG(1, kOnConnect, "m_pHttpChannel2= " << static_cast<const void*>(m_pHttpChannel2)
                                                      << " aChannelId =" << static_cast<const void*>(aChannelId));
            Promote(m_pHttpChannel2, m_pHttpChannel1);
        }
        // emplace keeps an entry that is already there, so the first result of a channel stands.
        // The winner's success is recorded as well, after Promote has emptied both race slots.
        m_mapChannelResult.emplace(aChannelId, aReason);
        // An empty slot does not count as failed, so the test for two failures cannot hold once
        // Promote has run.
        auto failed = [this](ICmChannel* channel) {
            auto it = m_mapChannelResult.find(channel);
            return channel && it != m_mapChannelResult.end() && it->second != 0;
        };
        if (failed(m_pHttpChannel1) && failed(m_pHttpChannel2)) {
            Drop(m_pHttpChannel1);
            Drop(m_pHttpChannel2);
            Settle();
            if (m_pClientSession) m_pClientSession->OnConnect(aReason, nullptr, 0);
            return;
        }
        // One raced channel failed and the other has not: the request stays open and the session
        // hears nothing yet.
        if (aReason != CM_OK) return;
        if (!m_pHttpChannel) {
            // A success from a channel of no race of ours.
            TV_CHECK_FAILED(kOnConnect, "m_pHttpChannel");
            return;
        }
    } else if (aReason != CM_OK) {
        Settle();
        if (m_pClientSession) m_pClientSession->OnConnect(aReason, nullptr, detail);
        return;
    }

    if (!m_pHttpChannel) {
        TV_CHECK_FAILED(kOnConnect, "m_pHttpChannel");
        return;
    }
    uint32_t cap = kResponseBodyCap;
    const CmResult option = m_pHttpChannel->SetOption(CM_OPT_TRANSPORT_132, &cap);
    // From here on the request has its outcome, so a connect report caused by the Disconnect below
    // would be ignored.
    Settle();
    if (option != CM_OK) {
        TV_LOG(3, kOnConnect, "SetOption() Failed, " << "cmResult = " << option);
        m_pHttpChannel->Disconnect(0);
        if (m_pClientSession) m_pClientSession->OnConnect(option, nullptr, 0);
        return;
    }
    if (m_bViewOnly) {
        // A block over the body's own bytes: no second copy of the ticket to cleanse.
        CCmMessageBlock block(static_cast<uint32_t>(m_strPostBody.size()), m_strPostBody.data(),
                              CCmMessageBlock::DONT_DELETE, static_cast<uint32_t>(m_strPostBody.size()));
        // The body goes out before the session hears of the connection. A failed send is only
        // logged, and the session still gets its success report.
        const CmResult sent = Send(block);
        if (sent != CM_OK) TV_LOG(3, kOnConnect, "form body not sent, cmResult = " << sent);
    }
    // Only a success hands over this transport; the failure reports pass null.
    if (m_pClientSession) m_pClientSession->OnConnect(0, this, 0);
}

// Both arguments refer to the member slots. The channel moves with its count unchanged: one
// reference is added for m_pHttpChannel and the one of the race slot is released, so 1 becomes 2
// and then 1 again. The loser is disconnected and released.
void CMmMccTransport::Promote(ICmChannelHttpClient*& winner, ICmChannelHttpClient*& loser)
{
    if (m_pHttpChannel != winner) {
        winner->AddReference();
        if (m_pHttpChannel) m_pHttpChannel->ReleaseReference();
        m_pHttpChannel = winner;
    }
    winner->ReleaseReference();
    winner = nullptr;
    Drop(loser);
}

void CMmMccTransport::OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter*)
{
    TV_LOG(1, "CMmMccTransport::OnReceive", "pTransport = " << static_cast<const void*>(aTrptId));
    // The status stays 0 if no channel is held when the data arrives.
    uint32_t status = 0;
    if (m_pHttpChannel) m_pHttpChannel->GetStatusCode(status);
    if (m_pClientSession) m_pClientSession->OnReceiveMCCResponse(aData, status);
}

// Passes the event on without looking at m_bSettled and keeps the channel; releasing it takes a
// call to Disconnect.
void CMmMccTransport::OnDisconnect(CmResult aReason, ICmTransport* aTrptId)
{
    constexpr const char* method = "CMmMccTransport::OnDisconnect";
    TV_LOG(1, method, "aReason = " << aReason << ",pTransport = " << static_cast<const void*>(aTrptId));
    uint32_t detail = 0;
    if (aTrptId) {
        detail = aTrptId->GetDetailError();
        TV_LOG(1, method, "detail error = " << detail);
    }
    if (m_pClientSession) m_pClientSession->OnDisconnect(aReason, nullptr, detail);
}

void CMmMccTransport::OnSend(ICmTransport*, CCmTransportParameter*)
{
    TV_LOG(1, "CMmMccTransport::OnSend", "");
    // The channel is dropped before the session is told. The other way round, a Connect made from
    // the session's callback would lose its new channel here.
    Disconnect(0);
    if (m_pClientSession) m_pClientSession->OnDisconnect(kReasonChannelSendReady, nullptr, 0);
}

CmResult CMmMccTransport::Send(CCmMessageBlock& block)
{
    TV_LOG(1, "CMmMccTransport::Send", "");
    // While a race is undecided m_pHttpChannel is empty, so a send before the winner is known ends
    // here.
    if (!m_pHttpChannel) {
        TV_CHECK_FAILED("CMmMccTransport::Send", "m_pHttpChannel");
        return CM_ERROR_NULL_POINTER;
    }
    return m_pHttpChannel->SendData(block, nullptr);
}

CmResult CMmMccTransport::Disconnect(CmResult reason)
{
    TV_LOG(1, "CMmMccTransport::Disconnect", "reason = " << reason);
    // The raced channels go too whatever the server type is now: a held channel would
    // still report.
    Drop(m_pHttpChannel, reason);
    Drop(m_pHttpChannel1, reason);
    Drop(m_pHttpChannel2, reason);
    // A connect report that arrives after this is ignored until BeginRequest clears the mark.
    m_bSettled = true;
    return CM_OK;
}

void CMmMccTransport::Drop(ICmChannelHttpClient*& channel, CmResult reason)
{
    if (!channel) return;
    ICmChannelHttpClient* held = channel;
    // The slot is emptied before the calls, so code that runs from within Disconnect finds no
    // channel and cannot release it a second time.
    channel = nullptr;
    held->Disconnect(reason);
    held->ReleaseReference();
}

// Silences OnConnect only: received data and disconnects still reach the session afterwards.
void CMmMccTransport::Settle()
{
    m_bSettled = true;
}

void CMmMccTransport::SetPostBody(std::string& body)
{
    // The old body is wiped where it lies; a body that fits reuses its buffer.
    Cleanse(m_strPostBody);
    // The text is copied and the caller's string is then wiped, so body is empty on return and
    // m_strPostBody holds the text.
    m_strPostBody.assign(body);
    Cleanse(body);
}

int32_t CMmMccTransport::ServerType() const
{
    // Without a session the type is 0, which means a single channel and no redirection headers.
    return m_pClientSession ? m_pClientSession->ServerType() : 0;
}

}  // namespace _NEWCS_
