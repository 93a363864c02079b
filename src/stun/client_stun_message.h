#pragma once

// How the STUN half of a media data transport reports to the data transport that
// embeds it.

#include <cstdint>

class ICmStunDetectionConnector;
class ICmTransport;

namespace _NEWCS_ {

class IClientStunMessage {
public:
    virtual ~IClientStunMessage() = default;
    // The binding is finished: on the owner's own transport (both none), or on the
    // transport of a reconnect connector, which the owner takes over.
    virtual void OnStunBindFinish(ICmStunDetectionConnector* aConnector, ICmTransport* aTrpt) = 0;
    // The path is given up.
    virtual void OnDataTptDisconnect(uint32_t aReason) = 0;
    // Never called by the STUN half; kept for the owners that implement it.
    virtual void OnStunNotify() {}
    // A reconnect has begun.
    virtual void OnStunBindReconnect() = 0;
};

}  // namespace _NEWCS_
