#pragma once

// The interfaces around the connectivity-detection connector: the connector as its
// owners see it, and the STUN sink that hears about a finished binding.

#include <cstdint>

#include "dorn/string.h"
#include "vq/transport_interfaces.h"

// Told by a connectivity-detection connector when one of its candidates has won.
class IStunDetectionConnectorSink {
public:
    // The nomination was answered and the transport handed to the connector's sink.
    virtual void OnStunBindFinish() = 0;
    // Called just before the hand-over.
    virtual void SetPreClientBindFinish(bool aFinish) = 0;

protected:
    ~IStunDetectionConnectorSink() = default;  // never deleted through this interface
};

class ICmStunDetectionConnector : public ICmDetectionConnector {
public:
    // Local password and user fragment, then the peer's; switches the STUN checks on.
    virtual void InitStunParameter(const CCmString& str_IcePwd, const CCmString& str_IceUfrag,
                                   const CCmString& strPeer_IcePwd, const CCmString& strPeer_IceUfrag) = 0;
    // The requests sent since the last call.
    virtual uint32_t GetStunRequestCount() = 0;
    virtual bool IsGoProxy() = 0;
    virtual bool IsProxyConnected() = 0;
    virtual void EnableLocalPortRange(bool) {}
};
