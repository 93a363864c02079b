#pragma once

// CMmMccTransport: the session's HTTP client for its one question to the MCC, where its
// MCS is. It builds the request (path and query by session type, GET or the view-only
// POST, the breakout form), opens one channel, or two that race each other for a normal
// request under server type 1, and hands the connect outcome, certificate failures, the
// answer and losses back to its session.
//
// Everything runs on the session's thread; there is no lock. The transport never logs
// the URL, the form body or the ticket.

#include <cstdint>
#include <map>
#include <string>

#include "dorn/mutex.h"
#include "dorn/reference_control.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "transport/mcc_transport_owner.h"
#include "vq/transport_interfaces.h"

class CCmChannelManager;
class CCmMessageBlock;

namespace _NEWCS_ {

class CMmMccTransport : public ICmChannelSink, public CCmReferenceControlT<CCmMutexNullSingleThread> {
public:
    CMmMccTransport(CCmChannelManager* channelManager, IMmMccTransportOwner* clientSession);
    CMmMccTransport(const CMmMccTransport&) = delete;
    CMmMccTransport& operator=(const CMmMccTransport&) = delete;

    // Channel sink, in slot order.
    void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
    void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
    void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
    ~CMmMccTransport() override;
    void OnConnect(CmResult aReason, ICmChannel* aChannelId, int32_t aCertErrorId = 0) override;
    // The count of the second base, checked against the constructing thread.
    virtual uint32_t AddReference();
    virtual uint32_t ReleaseReference();

    // The normal request. 0, the channel's open result, or 0x46004006 (no address, no
    // ticket) or 0x46004001 (anything else refused; nothing is opened then).
    CmResult Connect(char* pszMccAddr, uint16_t port, uint8_t sessionType, uint8_t* lpTicket, uint32_t ticketLen,
                     uint8_t* lpLocationId, uint32_t locationIdLen, CCmString* pMcsAddr, uint8_t* lpToken,
                     uint32_t tokenLen, uint8_t bViewOnly);
    // The breakout request: always one channel.
    CmResult Connect(uint32_t boHost, uint16_t boSequence, char* pszMccAddr, uint16_t port, uint8_t sessionType,
                     uint8_t* lpTicket, uint32_t ticketLen, uint8_t* lpLocationId, uint32_t locationIdLen,
                     CCmString* pMcsAddr, uint8_t* lpToken, uint32_t tokenLen, uint32_t bIsNewToken,
                     uint8_t bViewOnly);
    // Drops every channel; nothing is reported afterwards. Returns 0.
    CmResult Disconnect(CmResult reason);
    // Sends on the main channel: its result, or 0x46004006 without one.
    CmResult Send(CCmMessageBlock& block);

    void IsReconnect(uint32_t flag);
    uint32_t IsReconnect() const { return m_bIsReconnect; }
    void NeetToConnectAnotherMCC(uint32_t flag);

    // Append the request's path and query to `url`; 0 or a result code.
    CmResult FormatTicket(std::string& url, uint8_t sessionType, const uint8_t* lpTicket, uint32_t ticketLen,
                          const CCmString* pMcsAddr, const uint8_t* lpLocationId, uint32_t locationIdLen,
                          const uint8_t* lpToken, uint32_t tokenLen);
    // The breakout request; for a view-only one `url` keeps the path up to "smi" and the
    // rest becomes the form body.
    CmResult FormatBOTicket(std::string& url, uint8_t sessionType, const uint8_t* lpTicket, uint32_t ticketLen,
                            const CCmString* pMcsAddr, uint32_t boHost, uint16_t boSequence,
                            const uint8_t* lpLocationId, uint32_t locationIdLen, const uint8_t* lpToken,
                            uint32_t tokenLen, uint32_t bIsNewToken, uint8_t bViewOnly);
    // Path, query and view-only tail into `out` (the MCC address taken from `urlSoFar`).
    CmResult FormatViewOnlyTicket(std::string& out, uint8_t sessionType, const uint8_t* lpTicket,
                                  uint32_t ticketLen, const CCmString* pMcsAddr, const uint8_t* lpLocationId,
                                  uint32_t locationIdLen, const uint8_t* lpToken, uint32_t tokenLen,
                                  uint8_t bViewOnly, const std::string& urlSoFar);

    static bool IsSSLCertError(int32_t result);

    // What a test looks at.
    ICmChannelHttpClient* GetHttpChannel() const { return m_pHttpChannel; }
    ICmChannelHttpClient* GetHttpChannel1() const { return m_pHttpChannel1; }
    ICmChannelHttpClient* GetHttpChannel2() const { return m_pHttpChannel2; }
    const std::string& GetPostBody() const { return m_strPostBody; }

    // While 1, the query leaves out the location id and the MCS address value; written by
    // the session, never reset.
    uint32_t m_bOmitLocation = 0;

private:
    struct Request;
    // The steps both forms of Connect share before formatting: the checks, the 54000
    // report, dropping the old request, scheme and port.
    CmResult BeginRequest(const char* pszMccAddr, const uint8_t* lpTicket, uint16_t port, uint8_t bViewOnly,
                          std::string& url, uint16_t& chosenPort);
    // The formatted request: logged without its URL and opened, or the formatter's failure.
    CmResult Finish(CmResult formatted, const Request& request);
    CmResult Open(const Request& request);
    CmResult OpenRaced(const Request& request);
    CmResult OpenSingle(const Request& request);
    CmResult CreateChannel(ICmChannelHttpClient*& channel, CCmHttpUrl* url, const char* failure);
    CmResult HostText(const char* pszMccAddr, uint16_t port, std::string& host);
    static void SetRedirectionHeaders(ICmChannelHttpClient* channel, const std::string& host);
    // The winner of the race becomes the main channel; the loser is dropped.
    void Promote(ICmChannelHttpClient*& winner, ICmChannelHttpClient*& loser);
    // Takes the body's bytes (and cleanses the argument); the old body is cleansed first.
    void SetPostBody(std::string& body);
    static void Drop(ICmChannelHttpClient*& channel, CmResult reason = 0);
    // Marks the request's one report; later reports of its channels are dropped.
    void Settle();
    int32_t ServerType() const;
    // A session option by pointer (GetOpt), or null.
    template <class T>
    const T* Option(uint32_t id) const
    {
        void* value = nullptr;
        if (!m_pClientSession || m_pClientSession->GetOpt(id, &value) != 0) return nullptr;
        return static_cast<const T*>(value);
    }

    IMmMccTransportOwner* m_pClientSession;
    uint32_t m_bIsReconnect = 0;
    uint32_t m_bNeedAnotherMcc = 0;
    CCmChannelManager* m_pChannelManager;
    ICmChannelHttpClient* m_pHttpChannel = nullptr;
    ICmChannelHttpClient* m_pHttpChannel1 = nullptr;
    ICmChannelHttpClient* m_pHttpChannel2 = nullptr;
    std::map<ICmChannel*, uint32_t> m_mapChannelResult;
    uint8_t m_bViewOnly = 0;
    std::string m_strPostBody;
    bool m_bRaced = false;     // the request opened the two raced channels
    bool m_bSettled = true;    // the request has had its report (or there is none)
};

}  // namespace _NEWCS_
