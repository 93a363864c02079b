#pragma once

// The two faces of the proxy that owns data transports: IDataTransportProxy, through
// which the media facade reaches the proxy, and IMmDataTransportOwner, through which a
// data transport reports its events to the proxy. Both run on the session's thread.

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"

struct UpLinkNetFeedBackInfo;

namespace _NEWCS_ {

class CMmDataTransport;

class IDataTransportProxy {
public:
    virtual ~IDataTransportProxy() = default;
    virtual CmResult SetOption(uint32_t aCommand, void* aArg) = 0;
    virtual CmResult GetOption(uint32_t aCommand, void* aArg) = 0;
    // Media to the bound data transports; 0x46004001 when there is none.
    virtual CmResult DispatchData(CCmMessageBlock& aData) = 0;
    // A PDU to the command transport of the proxy's pair.
    virtual CmResult DispatchCommand(CCmMessageBlock& aData) = 0;
    virtual void OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo& aInfo) = 0;
    virtual void OnMcsDownLinkStatus(uint32_t aFirst, uint32_t aSecond, uint32_t aThird) = 0;
};

class IMmDataTransportOwner {
public:
    // A connect attempt ended (0: connected and kept).
    virtual void OnConnect(uint32_t aResult, CMmDataTransport* pTpt) = 0;
    // The STUN bind of a media transport finished on its own connection.
    virtual void OnMcsStunBindRespNew(uint32_t aResult, CMmDataTransport* pTpt) = 0;
    // The connection is gone for good.
    virtual void OnDisconnect(uint32_t aReason, CMmDataTransport* pTpt) = 0;
    // The STUN half began a reconnect.
    virtual void OnStunBindReconnect() = 0;
    // Bind answers (PDU 22, PDU 215); the block is positioned after the type byte.
    virtual void OnMCSBindDataChannel(CCmMessageBlock* pmbBlock, CMmDataTransport* pTpt) = 0;
    virtual void OnMcsBindRespNew(CCmMessageBlock* pmsg, CMmDataTransport* pTpt) = 0;
    // What the owner's media facade sees of received type-16 PDUs: data PDUs (72, 80, 201,
    // 209) before they are dispatched, and the QoS PDUs 211 and 213. The owner holds a
    // reference to its facade around each call.
    virtual void OnRecvMediaData(CCmMessageBlock& aData) = 0;
    virtual void OnRecvQosDataPdu(CCmMessageBlock& aData) = 0;
    virtual void OnRecvQosControlPdu(CCmMessageBlock& aData) = 0;

protected:
    ~IMmDataTransportOwner() = default;  // the proxy is deleted as itself
};

}  // namespace _NEWCS_
