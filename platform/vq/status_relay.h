#pragma once

// How a transport reports the late steps of its connection's timeline (the first PDU
// sent, the first one received) to the connector that made it. Owner thread only: the
// connector clears the sink when its own sink goes away.

#include <cstdint>
#include <memory>

#include "dorn/time_value.h"
#include "vq/transport_interfaces.h"

namespace vq {

enum ConnStatus : uint32_t {
    CONN_STATUS_PROXY_ATTEMPT = 1,   // a candidate through the proxy starts
    CONN_STATUS_DIRECT_ATTEMPT = 2,  // a direct candidate starts
    CONN_STATUS_RETRY = 5,           // a direct candidate failed, another one follows
    CONN_STATUS_TCP_CONNECTED = 6,
    CONN_STATUS_TLS_CONNECTED = 7,
    CONN_STATUS_FIRST_SENT = 9,      // the first PDU left on the winning transport
    CONN_STATUS_FIRST_RECEIVED = 10, // the first PDU arrived on it
};

struct CCmStatusRelay {
    ICmConnectorStatusSink* sink = nullptr;
    void Notify(uint32_t aStatus)
    {
        if (sink) sink->OnStatusChange(aStatus, CCmTimeValue::GetTimeOfDay());
    }
};

// Transports that report those steps.
class IStatusReporting {
public:
    virtual void SetStatusRelay(std::shared_ptr<CCmStatusRelay> aRelay) = 0;

protected:
    ~IStatusReporting() = default;
};

}  // namespace vq
