#pragma once

// What the MCC transport needs from the session that owns it: the reports it hands back
// and the session values its request is built from. The session implements it; nobody
// deletes a session through it.

#include <cstdint>

#include "dorn/string.h"

class CCmMessageBlock;
class IMmClientSessionSink;

namespace _NEWCS_ {

class CMmMccTransport;

class IMmMccTransportOwner {
public:
    // The connect outcome of a request: 0 with the transport once the request may be sent,
    // otherwise the failure with no transport.
    virtual void OnConnect(uint32_t result, CMmMccTransport* transport, uint32_t detail) = 0;
    // The channel was lost (or will take no more), with no transport.
    virtual void OnDisconnect(uint32_t reason, CMmMccTransport* transport, uint32_t detail) = 0;
    // The connection failed on the MCC's certificate (no transport).
    virtual void OnSSLCertification(uint32_t result, CMmMccTransport* transport, uint32_t detail) = 0;
    // The certificate to show the user, before OnSSLCertification; bMCC is 1.
    virtual void OnTPSecurityCertification(int32_t bMCC, const CCmString& certKey) = 0;
    // The answer body and its HTTP status (0 when the channel had none).
    virtual void OnReceiveMCCResponse(CCmMessageBlock& answer, uint32_t status) = 0;
    // The session's option lookup: options 10, 14 and 25 give a pointer to the field.
    virtual int GetOpt(uint32_t option, void** value) = 0;

    // The session fields the request reads.
    virtual int32_t ServerType() const = 0;            // m_lServerType
    virtual uint8_t SessionType() const = 0;           // m_cSessionType
    virtual uint64_t ConfId() const = 0;               // m_llConfId
    virtual uint32_t RequiredVer() const = 0;          // m_dwRequiredVer
    virtual const CCmString& SPALocationId() const = 0;  // m_strSPALocationId
    virtual uint8_t OptRoomFlag() const = 0;           // m_cOptRoomFlag
    virtual uint32_t OptValue15() const = 0;           // m_dwOptValue15
    virtual uint8_t OptHybrid() const = 0;             // m_cOptHybrid
    virtual uint32_t SessionId() const = 0;            // m_dwSessionId
    virtual IMmClientSessionSink* Sink() const = 0;    // m_pSink

protected:
    ~IMmMccTransportOwner() = default;
};

}  // namespace _NEWCS_
