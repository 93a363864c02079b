#pragma once

#include <torvel/av_sync.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "dorn/mutex.h"
#include "mediatiming/listen_endpoint.h"
#include "mediatiming/source_endpoint.h"

// The process-wide A/V synchronisation controller. It owns one source endpoint and one
// listen endpoint per node, keeps them in two registries keyed 0, 1, 2, ... in order of
// creation, reuses idle ones, and serialises every operation under one recursive mutex
// that stays held while endpoints call the host's sinks (a sink may call back in on the
// same thread).
class CMmAVSyncController : public IMmAVSyncController {
public:
    // The process's controller, made on first use; null once it was destroyed at exit.
    static CMmAVSyncController* Instance();

    // A private controller (tests); only Instance() makes the process's one.
    CMmAVSyncController();
    ~CMmAVSyncController() override;
    CMmAVSyncController(const CMmAVSyncController&) = delete;
    CMmAVSyncController& operator=(const CMmAVSyncController&) = delete;

    CmResult SetLocalVideoTimestamp(uint32_t timestamp) override;
    uint32_t GetLocalVideoTimestamp() override;

    CmResult SetListenTimestamp(uint32_t mediaType, uint32_t lookup, uint32_t id, uint32_t timestamp) override;
    CmResult GetListenTimestamp(uint32_t mediaTypeOfId, uint32_t lookup, uint32_t id, uint32_t mediaTypeToRead,
                                uint32_t* timestamp) override;
    uint32_t DecidePlay(uint32_t mediaType, uint32_t lookup, uint32_t id, uint32_t videoTimestamp) override;

    CmResult RegisterSource(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType, IAVSyncSourceSink* sink) override;
    CmResult UnRegisterSource(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType) override;
    uint32_t GetSourceTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType) override;
    CmResult SetSourceData(uint32_t nodeId, uint32_t sourceId, uint32_t fromMediaType, uint32_t toMediaType,
                           uint32_t operation, uint32_t* data, size_t length) override;
    CmResult QuerySourceTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType, void* reserved,
                                  int32_t query, uint32_t** result) override;
    CmResult RegisterListen(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType) override;
    CmResult UnregisterListen(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType) override;
    CmResult SetAVSyncThreshold(uint32_t nodeId, int32_t early, int32_t later, int32_t abnormal) override;
    CmResult SetAVSyncAudioBufferStatus(uint32_t nodeId, uint32_t status) override;
    CmResult Reserved1() override { return CM_OK; }
    CmResult Reserved2() override { return CM_OK; }
    int32_t GetListenMaxDelayPercentage() override;
    CmResult GetListenAVSyncStatistics(uint32_t nodeId, AVSyncStatistics* statistics) override;
    CmResult SetOption(uint32_t nodeId, int32_t option, void* value, size_t size) override;
    void PrintAllEndPointInfo() override;

    // Deletes every endpoint and restarts the keys at 0.
    void ClearAllMaps();

    // Number of endpoints inserted since the last clearing (the next new key).
    uint32_t SourceEndpointCount() const;
    uint32_t ListenEndpointCount() const;

protected:
    // The controller is a function-local static that lives until process exit: a host's
    // last release must not delete it.
    void OnReferenceDestory() override;

private:
    template <class Endpoint>
    using Registry = std::map<uint32_t, std::unique_ptr<Endpoint>>;

    // First listen endpoint that a lookup (by source id of the media type, or by node
    // id) names; null when none.
    AVSyncListenEndpoint* FindListen(uint32_t mediaType, uint32_t lookup, uint32_t id);

    mutable CCmMutexThreadRecursive m_Mutex;
    Registry<AVSyncSourceEndpoint> m_SourceEndpoints;
    Registry<AVSyncListenEndpoint> m_ListenEndpoints;
    uint32_t m_dwAVsyncSoureEndpointCount = 0;
    uint32_t m_dwAVsyncListenEndpointCount = 0;
    AVSyncSourceEndpoint m_LocalVideoEndpoint;  // the local video clock, in no registry

    static std::atomic<CMmAVSyncController*> s_pInstance;
};
