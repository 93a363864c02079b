// The MCC answer: its statuses, the body's grammar, the redirect shared by the process,
// and the command transport's connect after an accepted answer.

#include <torvel/session_codes.h>

#include <cstring>
#include <string>
#include <string_view>

#include "dorn/message_block.h"
#include "foundation/decimal_text.h"
#include "foundation/redirect_mcc.h"
#include "session/answer_text.h"
#include "session/client_session.h"
#include "session/session_buffers.h"
#include "session/session_road.h"
#include "transport/command_transport.h"
#include "transport/gateway_param.h"
#include "transport/mcc_transport.h"
#include "vq/inet_addr.h"
#include "vq/proxy_support.h"

namespace _NEWCS_ {

namespace {

// Reads the MCC's answer and moves the session on to its next connection. OnReceiveMCCResponse
// stops the response timer and sorts by status: 600 goes to RedirectMcc, 200 to AcceptMccAnswer,
// and other statuses end in another attempt, a failure or a capacity report. Both of those methods
// parse the body with PickFromResponse, which also leaves gateway and DMZ settings in session
// fields. ConnectCommandTransport reads those fields, so the parse has to come before the connect.
// GetDataConnType supplies the connection type for it, while PickMcsIPAddr is a separate parser
// for an SDP answer.
const uint8_t* Key(const char* text)
{
    return reinterpret_cast<const uint8_t*>(text);
}

int32_t KeyLength(const char* text)
{
    return static_cast<int32_t>(std::strlen(text));
}

// The caller owns the returned buffer and frees it with delete[]. RedirectMcc runs strlen on it,
// so the copy has to be null-terminated.
char* CopyText(std::string_view text)
{
    return CopyBuffer<char>(text.data(), static_cast<uint32_t>(text.size()), true);
}

}  // namespace

CmResult CMmClientSession::PickFromResponse(CCmMessageBlock* answer, char** address, uint16_t* port,
                                            uint16_t* sequence)
{
    static constexpr const char* kMethod = "CMmClientSession::PickFromResponse";
    TV_LOG_THIS(1, kMethod, "sess_type: " << unsigned(m_cSessionType));
    if (!answer) {
        TV_LOG_THIS(3, kMethod, "pmbBlock = NULL");
        return CM_ERROR_NULL_POINTER;
    }
    // The value pointers below point into this local string, so whatever must outlive the method
    // has to be copied out of it.
    std::string text = answer->FlattenChained();
    TV_LOG_THIS(1, kMethod, "Response = " << text.size());
    uint8_t* begin = reinterpret_cast<uint8_t*>(text.data());
    auto length = static_cast<uint32_t>(text.size());
    const uint8_t* found = FindKeyInBuffer(begin, static_cast<int32_t>(length), Key("http://"), 7);
    if (!found) {
        TV_LOG_THIS(3, kMethod, "paddr=" << 0 << ", phead=" << length);
        return CM_ERROR_FAILURE;
    }
    uint8_t* cursor = begin + (found - begin);
    uint32_t remaining = length - static_cast<uint32_t>(found - begin);
    uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    TakeValueBetweenKeys(cursor, remaining, value, valueLength, Key("http://"), 7, Key("/"), 1);
    if (!value || !valueLength) {
        TV_LOG_THIS(3, kMethod, "");
        return CM_ERROR_FAILURE;
    }
    std::string_view hostValue(reinterpret_cast<const char*>(value), valueLength);
    // ConnectCommandTransport passes both fields to Connect, so values from an earlier DMZ answer
    // must not survive into a plain one.
    m_dwDmz = 0;
    m_strDmzAddr.clear();

    std::string host;
    uint16_t hostPort = 80;
    // Only a well-formed host[:port] is connected to, saved or reported.
    if (!SplitHostPort(hostValue, 80, host, hostPort)) {
        TV_LOG_THIS(3, kMethod, "get address error, length = " << valueLength);
        return CM_ERROR_FAILURE;
    }

    bool dmz = FindKeyInBuffer(cursor, static_cast<int32_t>(remaining), Key("&DMZ=1"), 6) != nullptr;
    if (dmz) {
        TV_LOG_THIS(1, kMethod, "find DMZ=1");
        if (!m_pszMCCAddr) {
            TV_LOG_THIS(3, kMethod, "DMZ=1, m_pszMCCAddr == NULL");
            return CM_ERROR_FAILURE;
        }
        std::string_view mcc(m_pszMCCAddr);
        // With no colon, find gives npos and substr keeps the whole text: "mcc1:8443" and "mcc1"
        // both yield "mcc1". The DMZ gateway is thus the MCC's own host, with the port fixed at
        // 443.
        m_strSslGatewayAddr = CCmString(mcc.substr(0, mcc.find(':')));
        m_wSslGatewayPort = 443;
    }
    uint32_t number = 0;
    // The sequence number is mandatory. It is stored before the address is copied, so a failure
    // further down still leaves the caller with the new number.
    if (!ParseNumberAfterKey(cursor, remaining, Key("sequenceid="), 11, number)) {
        TV_LOG_THIS(3, kMethod, "get sequid error");
        return CM_ERROR_FAILURE;
    }
    *sequence = static_cast<uint16_t>(number);
    // The DMZ form keeps the whole host value, its port included.
    *address = CopyText(dmz ? hostValue : std::string_view(host));
    if (!*address) {
        TV_LOG_THIS(3, kMethod, "null");
        return CM_ERROR_NULL_POINTER;
    }
    *port = dmz ? 80 : hostPort;
    // The DMZ form ends here with mode 2 and does not look for "&SSLGateway=", which would replace
    // the gateway just taken from the MCC address.
    if (dmz) {
        m_strDmzAddr = CCmString(hostValue);
        m_dwDmz = 1;
        m_cGatewayMode = 2;
        TV_LOG_THIS(1, kMethod,
                    "DMZ type, sslgateway addr=" << m_strSslGatewayAddr << ", port=" << m_wSslGatewayPort
                                                 << ", server_type=" << unsigned(m_cGatewayMode));
        return 0;
    }

    const char* endKey = m_lServerType == 1 ? "&VINTU" : "&SPA";
    value = nullptr;
    valueLength = 0;
    // A missing or empty gateway value is a normal answer: the method succeeds and the mode stays
    // as the caller left it.
    if (!TakeValueBetweenKeys(cursor, remaining, value, valueLength, Key("&SSLGateway="), 12, Key(endKey),
                              static_cast<uint32_t>(KeyLength(endKey))) ||
        !value || !valueLength) {
        TV_LOG_THIS(1, kMethod, "not spa");
        return 0;
    }
    std::string gateway;
    uint16_t gatewayPort = 443;
    std::string_view gatewayValue(reinterpret_cast<const char*>(value), valueLength);
    // Under server type 1 the value runs up to "&VINTU", so a "&SPA..." can follow the port:
    // the port digits stop at its "&".
    if (size_t colon = gatewayValue.find(':'); m_lServerType == 1 && colon != std::string_view::npos) {
        // For example "gw:8443&SPA=1" is cut to "gw:8443". The search starts at the colon, and a
        // value without a colon is left whole.
        if (size_t amp = gatewayValue.find('&', colon); amp != std::string_view::npos)
            gatewayValue = gatewayValue.substr(0, amp);
    }
    if (!SplitHostPort(gatewayValue, 443, gateway, gatewayPort)) {
        TV_LOG_THIS(3, kMethod, "get spainfo error");
        // The address was already handed out through *address. Nulling it after the delete keeps
        // AcceptMccAnswer, whose m_pszMCSAddr is that pointer, from freeing it a second time.
        delete[] *address;
        *address = nullptr;
        return CM_ERROR_FAILURE;
    }
    // Both values send ConnectCommandTransport through a gateway; 0 connects straight to the
    // picked address.
    m_cGatewayMode = m_lServerType == 1 ? 2 : 1;
    m_wSslGatewayPort = gatewayPort;
    m_strSslGatewayAddr = gateway;
    TV_LOG_THIS(1, kMethod, "spaddr=" << m_strSslGatewayAddr << ", spaport=" << gatewayPort);
    return 0;
}

// The order of the tests matters: 609 only drops the saved redirect and then goes on to the
// failure path, 600 and a final capacity report return early, and only 200 reaches
// AcceptMccAnswer.
void CMmClientSession::OnReceiveMCCResponse(CCmMessageBlock& answer, uint32_t status)
{
    static constexpr const char* kMethod = "CMmClientSession::OnReceiveMCCResponse";
    m_timerResponse.Cancel();
    if (status == 609 && !torvel::RedirectMccAddress::IsEmpty()) {
        TV_LOG_THIS(1, kMethod, "mcc response is 609, clear saved redirect mcc");
        torvel::RedirectMccAddress::Clear();
    }
    if (status == 600) {
        RedirectMcc(answer);
        return;
    }
    if (m_lServerType == 1 && status >= 625 && status <= 628) {
        // The four statuses map onto consecutive codes, so 627 becomes the 625 code plus 2. With a
        // reconnect count of 0 or 1 the code is only logged, and the answer falls through to the
        // ordinary failure path.
        uint32_t code = MM_SESSION_RESULT_CAPACITY_FULL_625 + (status - 625);
        if (m_dwReconnectCount >= 2) {
            // The MCC is full for good: nothing retries after this report.
            StopReconnect();
            LeaveTransports();
            ReSetConnectState(0);
            if (m_pSink) {
                TV_LOG_THIS(1, kMethod,
                            "capacity full ,lStatus=" << status << ", error_code=" << code
                                                      << ", notify cc capacity full, reconnect count="
                                                      << m_dwReconnectCount);
                // The sink is told last, when the transports have been left and the connect state
                // reset, so a host that acts inside the call does not meet a half-closed session.
                m_pSink->OnSessionJoin(code, code, 0, 0, 0);
            }
            return;
        }
        TV_LOG_THIS(1, kMethod,
                    "capacity full ,lStatus=" << status << ", error_code=" << code
                                              << ", reconnect count=" << m_dwReconnectCount);
    }
    if (status != 200) {
        TV_LOG_THIS(2, kMethod,
                    "sess_type: " << unsigned(m_cSessionType) << ", lStatus = " << status
                                  << ", sess_status: " << m_dwSessionStatus.load());
        // A view-only session with MCC URLs in its list tries the next one before the failure path
        // is taken.
        if (m_bViewonly && !m_MCCURLList.empty())
            TryToConnectNextMCCURL(status, 0);
        else
            OnConnectFailed(status, 0);
        return;
    }
    AcceptMccAnswer(answer);
}

// Picks the new MCC out of the answer, updates the saved redirect and starts NormalConnect towards
// it. The local redirect pointer owns its buffer until the delete[] after that call, so
// NormalConnect must not hold on to it.
void CMmClientSession::RedirectMcc(CCmMessageBlock& answer)
{
    static constexpr const char* kMethod = "CMmClientSession::OnReceiveMCCResponse";
    TV_LOG_THIS(2, kMethod,
                "sess_type: " << unsigned(m_cSessionType) << ", lStatus: 600, sess_status "
                              << m_dwSessionStatus.load());
    char* redirect = nullptr;
    uint16_t port = 0;
    if (PickFromResponse(&answer, &redirect, &port, &m_wSequence) != 0 && redirect) {
        delete[] redirect;  // a body refused past its address is no redirect
        redirect = nullptr;
    }
    if (redirect) {
        // The redirect is kept as a host alone (the DMZ form's value may carry a port);
        // the scheme and port stay the session's.
        std::string host;
        uint16_t ignored = 0;
        // The host is written back only when it is shorter than the buffer's text, so it fits with
        // its terminator: for "mcc2:8080" the 5 bytes of "mcc2" and its null overwrite the start
        // of a 10-byte buffer.
        if (SplitHostPort(redirect, port, host, ignored) && host.size() < std::strlen(redirect)) {
            std::memcpy(redirect, host.c_str(), host.size() + 1);
        }
    }
    // The saved redirect is shared by the process, so a view-only session neither sets nor clears
    // it.
    if (!m_bViewonly) {
        if (redirect) {
            torvel::RedirectMccAddress::Save(redirect);
            TV_LOG_THIS(1, kMethod, "save redirect mcc, length = " << std::strlen(redirect));
        } else {
            torvel::RedirectMccAddress::Clear();
            TV_LOG_THIS(1, kMethod, "cannot get redirect mcc");
        }
    }
    // Zero means not set yet: the first nonzero sequence is kept, and later answers do not replace
    // it.
    if (m_wBoSequence == 0 && m_bBoJoin) m_wBoSequence = m_wSequence;
    if (!redirect) {
        // Nowhere to go: the failure path ends the wait.
        OnConnectFailed(MM_SESSION_REASON_MCC_ANSWER_UNUSABLE, 0);
        return;
    }
    // Holding the result in a local keeps the address alive through NormalConnect, which gets 1 or
    // 0 as its first argument to say whether there is one.
    std::unique_ptr<char[]> other = OtherSessionMcsAddr();
    if (m_pMccTransport) {
        m_pMccTransport->IsReconnect(1);
        m_pMccTransport->NeetToConnectAnotherMCC(1);
    }
    int cmResult = NormalConnect(other ? 1 : 0, other.get(), redirect, port, m_cSessionType, m_lpTicket, m_dwTicketLen,
                                 m_lpLocationID, m_dwLocationIDLen, 1);
    delete[] redirect;
    if (cmResult != 0) {
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(cmResult)");
        OnConnectFailed(static_cast<uint32_t>(cmResult), 0);
    }
}

// Stores the picked address, tells the sink, then gets a command transport from the road and
// either connects it, joins over it or waits for it. The MCC transport is disconnected last.
void CMmClientSession::AcceptMccAnswer(CCmMessageBlock& answer)
{
    static constexpr const char* kMethod = "CMmClientSession::OnReceiveMCCResponse";
    // PickFromResponse leaves the mode alone when the answer names no gateway; a leftover 1 or 2
    // would route this connect through an old one.
    m_cGatewayMode = 0;
    // The pointer must be null before the parse, because an early failure does not write it and
    // the freed address would otherwise stay in the field.
    delete[] m_pszMCSAddr;
    m_pszMCSAddr = nullptr;
    CmResult res = PickFromResponse(&answer, &m_pszMCSAddr, &m_wMCSPort, &m_wSequence);
    if (m_wBoSequence == 0 && m_bBoJoin) m_wBoSequence = m_wSequence;
    if (res != 0) {
        TV_LOG_THIS(3, kMethod,
                    "PickFromResponse, Falied, sess_type" << unsigned(m_cSessionType) << ", res: " << res
                                                          << ", sess_status: " << m_dwSessionStatus.load());
        OnConnectFailed(MM_SESSION_REASON_MCC_ANSWER_UNUSABLE, 0);
        return;
    }
    {
        // The sink gets a writable pointer, so it is given a copy; changes made by the host cannot
        // reach m_pszMCSAddr.
        std::string copy = m_pszMCSAddr ? m_pszMCSAddr : "";
        MmMCSInfo info;
        info.m_pszAddr = copy.data();
        info.m_dwAddrLen = static_cast<uint32_t>(copy.size());
        info.m_wPort = m_wMCSPort;
        NotifySink(kMethod, &IMmClientSessionSink::OnMCSInfo, &info);
    }
    TV_LOG_THIS(1, kMethod,
                "res: " << 0 << ", m_pszMCSAddr: " << (m_pszMCSAddr ? m_pszMCSAddr : "") << ", m_wMCSPort: "
                        << m_wMCSPort << ", m_wSequence: " << m_wSequence << ", sess_type: " << unsigned(m_cSessionType));
    bConnectMCC = 1;
    NotifySink(kMethod, &IMmClientSessionSink::OnSessionStatus, m_dwSessionId, MM_SESSION_STATUS_MCS_KNOWN);
    if (m_bReconnect) StopReconnect();

    uint32_t created = 0;
    m_pCmdTransport = m_pRoad ? m_pRoad->GetCmdTpt(m_cSessionType, CCmString(m_pszMCSAddr ? m_pszMCSAddr : ""),
                                                   m_wMCSPort, created, m_lServerType)
                              : nullptr;
    if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        OnConnectFailed(CM_ERROR_NULL_POINTER, 0);
        return;
    }
    // Only a newly created transport is connected from here. An existing one is either connected,
    // and can carry the join at once, or not yet, and then this session just records that it is
    // waiting and starts no second connect.
    if (created) {
        // Set before the connect, since ConnectCommandTransport can run the failure path before it
        // returns.
        m_dwSessionStatus = STATUS_CMD_CONNECTING;
        ConnectCommandTransport();
    } else if (m_pCmdTransport->IsConnected()) {
        bJoinConfirmed = 0;
        NotifySink(kMethod, &IMmClientSessionSink::OnSessionStatus, m_dwSessionId,
                   MM_SESSION_STATUS_MCS_ALREADY_CONNECTED);
        // With delayJoinMcs set, the host hears that the transport is connected but no join goes
        // out from here.
        if (!delayJoinMcs) SendJoinRequest();
    } else {
        m_dwSessionStatus = STATUS_CMD_CONNECTING;
    }
    // The failure path may have reset the session and its MCC transport already.
    if (m_pMccTransport) m_pMccTransport->Disconnect(0);
}

// In mode 0 the target is the picked address itself. In modes 1 and 2 the target becomes a
// gateway, and the picked address travels in param as text, such as "mcs1:1270". Needs
// m_pCmdTransport to be set.
void CMmClientSession::ConnectCommandTransport()
{
    static constexpr const char* kMethod = "CMmClientSession::OnReceiveMCCResponse";
    CCmInetAddr address;
    address.Set(m_pszMCSAddr, m_wMCSPort, true);
    GatewayParam param;
    if (m_cGatewayMode == 1 || m_cGatewayMode == 2) {
        uint8_t digits[32] = {};
        int32_t written = UIntToDecimal(digits, sizeof digits, m_wMCSPort);
        if (written <= 0) {
            TV_LOG_THIS(3, kMethod, "port=" << m_wMCSPort);
            OnConnectFailed(CM_ERROR_FAILURE, 0);
            return;
        }
        // The digits are taken by their written count, so the text does not depend on a terminator
        // in the buffer.
        param.strGatewayAddr = CCmString(m_pszMCSAddr) + ":" +
                               CCmString(reinterpret_cast<const char*>(digits), static_cast<size_t>(written));
        // The limit is inclusive and depends on the server type: conference 10000 uses the SSL
        // gateway under type 1, but the proxy gateway under other types, where the limit is
        // 999999.
        uint64_t smallConference = m_lServerType == 1 ? 9999 : 999999;
        if (m_llConfId <= smallConference) {
            TV_LOG_THIS(1, kMethod,
                        "MCT conf. Proxy Gateway addr = " << m_strProxyGatewayAddr << ",location = "
                                                         << m_strSPALocationId << ",conf id = " << m_llConfId);
            if (m_strSPALocationId.empty() || m_strProxyGatewayAddr.empty())
                TV_CHECK_FAILED(kMethod, "m_strSPALocationId.length() > 0 && m_strProxyGatewayAddr.length() > 0");
            param.strLocationId = m_strSPALocationId;
            param.wOption = 1;
            address.Set(m_strProxyGatewayAddr.c_str());
            SetSPAHostFlag(m_strProxyGatewayAddr, 1);
        } else {
            param.strLocationId = "0";
            param.wOption = 1;
            address.Set(m_strSslGatewayAddr.c_str(), m_wSslGatewayPort, true);
            SetSPAHostFlag(m_strSslGatewayAddr, 1);
        }
    }
    uint32_t connType = GetDataConnType(0);
    CmResult cmResult = m_pCmdTransport->Connect(address, m_cEncryptType, connType, m_dwDmz, CCmString(m_strDmzAddr),
                                                 m_cGatewayMode, &param);
    // Return straight after OnConnectFailed: it may reset the session, so m_pCmdTransport is not
    // used again.
    if (cmResult != 0) {
        TV_LOG_THIS(3, kMethod, "Connect Failed, " << "cmResult = " << cmResult);
        OnConnectFailed(cmResult, 0);
        return;
    }
    m_pCmdTransport->SetSessionType(m_cSessionType);
}

// Encryption type 4 forces 3 whatever the road says. Otherwise a nonzero road value wins over the
// default: a road value of 2 with default 0 gives 2, and no road gives 0.
uint32_t CMmClientSession::GetDataConnType(uint32_t defaultType)
{
    uint32_t found = m_pRoad ? m_pRoad->ManagerDataConnType() : 0;
    if (m_cEncryptType == 4) return 3;
    return found ? found : defaultType;
}

// Takes the text after "IP4 " up to the end of the "o=mcs" line. In "o=mcs 1 1 IN IP4 host" plus
// CRLF, start is 13 and end is 21, so 4 characters from position 17 give "host". The output is
// written only on success.
CmResult CMmClientSession::PickMcsIPAddr(const char* sdpAnswer, CCmString& address)
{
    static constexpr const char* kMethod = "CMmClientSession::PickMcsIPAddr";
    if (!sdpAnswer) {
        TV_CHECK_FAILED(kMethod, "pszSDPAnswer");
        return CM_ERROR_NULL_POINTER;
    }
    std::string_view text(sdpAnswer);
    size_t found = text.find("o=mcs");
    if (found == std::string_view::npos) {
        TV_CHECK_FAILED(kMethod, "found != std::string::npos");
        return CM_ERROR_NOT_FOUND;
    }
    size_t end = text.find("\r\n", found);
    if (end == std::string_view::npos) {
        TV_CHECK_FAILED(kMethod, "end != std::string::npos");
        return CM_ERROR_NOT_FOUND;
    }
    size_t start = text.find("IP4", found);
    if (start == std::string_view::npos) {
        TV_CHECK_FAILED(kMethod, "start != std::string::npos");
        return CM_ERROR_NOT_FOUND;
    }
    // The search for "IP4" is not limited to this line. A match on a later line, or one with
    // nothing after it, is refused here, which also keeps the length below from wrapping around.
    if (start + 4 >= end) {
        TV_CHECK_FAILED(kMethod, "start < end");
        return CM_ERROR_NOT_FOUND;
    }
    address = CCmString(text.substr(start + 4, end - start - 4));
    return 0;
}

}  // namespace _NEWCS_
