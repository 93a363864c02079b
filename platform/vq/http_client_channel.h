#pragma once

// An HTTP/1.1 client channel for one request over a connection of the connection
// manager: TCP for http, TLS with chain and host-name verification for https, either of
// them through the HTTP CONNECT proxy that vq/proxy_support.h chooses.
//
// The sequence: OpenChannel (OnConnect follows on the owner thread, never inside the
// call); the first SendData issues the request with the block as its body, on any method
// (Content-Length set; an empty block on GET or HEAD sends neither body nor
// Content-Length); later sends are not appended. The whole response
// (length-delimited, chunked or delimited by the close) reaches the sink as one
// OnReceive with the body; the close after it raises no OnDisconnect. Redirects are
// delivered as they are, never followed.
//
// The channel belongs to the thread that opens it: every call but SendData and the
// reference counting is made there, and every callback runs there. SendData from another
// thread is carried over to it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dorn/reference_control.h"
#include "vq/http_request.h"
#include "vq/http_response_parser.h"
#include "vq/http_url.h"
#include "vq/proxy_support.h"
#include "vq/transport_interfaces.h"
#include "vq/vq_export.h"

class ACmThread;

namespace vq {

class VQ_API CCmHttpClientChannel final : public ICmChannelHttpClient,
                                          public CCmReferenceControlMutilThread,
                                          private ICmAcceptorConnectorSink,
                                          private ICmTransportSink {
public:
    CCmHttpClientChannel(const CCmHttpUrl& aUrl, uint32_t aFlag);

    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }

    // Replaces the sink of OnReceive and OnDisconnect (OnConnect stays with the sink
    // given to OpenChannel).
    CmResult OpenWithSink(ICmTransportSink* aSink) override;
    ICmTransportSink* GetSink() override { return m_pDataSink; }
    CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
    // 132: the cap of the response body in bytes (uint32_t*; 0 restores the default of
    // 1 MiB). Other options go to the connection once there is one.
    CmResult SetOption(uint32_t aCommand, void* aArg) override;
    CmResult GetOption(uint32_t aCommand, void* aArg) override;
    // A local close: nothing follows.
    CmResult Disconnect(CmResult aReason) override;
    // The result of the last failure (0 while none).
    uint32_t GetDetailError() override { return m_dwDetailError; }

    CmResult OpenChannel(ICmChannelSink* aSink) override;
    // A copy of the channel's URL with one reference for the caller.
    CmResult GetUrl(CCmHttpUrl*& aUrl) override;

    // A token (RFC 9110); CM_ERROR_INVALID_ARG otherwise. Default "GET".
    CmResult SetMethod(const CCmString& aMethod) override;
    // Replaces a field of the same name (any case), else adds one. Refused
    // (CM_ERROR_INVALID_ARG): a name that is no token, a value with control bytes,
    // blanks, CR or LF, and Content-Length or Transfer-Encoding, whose values are the
    // channel's.
    CmResult SetHeader(const CCmString& aName, const CCmString& aValue) override;
    // The status of the response; 0 and CM_ERROR_NOT_INITIALIZED before one has come.
    CmResult GetStatusCode(uint32_t& aStatus) override;
    CmResult GetResponseHeader(const CCmString& aName, CCmString& aValue) override;

    // The flag the channel was created with.
    uint32_t GetCreationFlag() const { return m_dwFlag; }

private:
    enum class State { Idle, Connecting, ProxyConnect, Connected, RequestSent, Done, Failed, Closed };

    ~CCmHttpClientChannel() override;
    void OnReferenceDestory() override;

    void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt,
                             ICmAcceptorConnectorId* aRequestId) override;
    void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara) override;
    void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara) override;
    void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;

    CmResult SendRequest(const std::string& aBody);
    void SendProxyConnect();
    void HandleProxyAnswer(const std::string& aBytes);
    void HandleResponse(CmResult aParsed);
    void Complete();
    void Connected();
    // Each of these reports last: the sink may release the channel.
    void FailConnect(CmResult aResult, int32_t aCertId);
    void FailResponse(CmResult aReason);
    void CloseConnection();

    CCmHttpUrl m_url;
    const uint32_t m_dwFlag;
    std::string m_strMethod = "GET";
    CHttpHeaders m_headers;
    size_t m_dwBodyCap = CCmHttpResponseParser::kDefaultBodyLimit;

    ACmThread* m_pOwner = nullptr;
    ICmChannelSink* m_pSink = nullptr;
    ICmTransportSink* m_pDataSink = nullptr;
    State m_state = State::Idle;
    CProxyRoute m_route;
    ICmConnector* m_pConnector = nullptr;
    ICmTransport* m_pTransport = nullptr;
    std::string m_strProxyAnswer;
    std::string m_strEarly;  // bytes that came before the request went out
    std::unique_ptr<CCmHttpResponseParser> m_pParser;
    uint32_t m_dwStatus = 0;
    std::atomic<uint32_t> m_dwDetailError{0};
    std::atomic<bool> m_bDestroyLaunched{false};
};

}  // namespace vq
