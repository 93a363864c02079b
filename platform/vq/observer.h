#pragma once

#include "vq/vq_export.h"

// How a resolver reports an answer that was not ready at once: the topic names the
// resolver ("DnsManager" or "Dns6Manager"), data points to its u32 result.
class VQ_API ICmObserver {
public:
    virtual void OnObserve(const char* topic, void* data = nullptr) = 0;
    virtual ~ICmObserver() = default;
};
