/*
 * Keeps the registries of source and listen endpoints used to sync audio with video, plus one
 * endpoint for local video, and forwards each call to the endpoints it concerns. A registration
 * finds, reuses or creates an endpoint for a node; later calls reach it by node id or, for some
 * listen calls, by source id. The public operations take the one mutex, m_Mutex, before they touch
 * the maps, the counters or the local endpoint. Callers get a single process-wide object through
 * MmGetAVSyncController, and it lives until exit.
 */
#include "mediatiming/av_sync_controller.h"

#include <cstring>
#include <new>
#include <string>

#include "foundation/session_log.h"
#include "mediatiming/av_sync_trace.h"
#include "mediatiming/registry_walk.h"

namespace {

using Guard = CCmMutexGuardT<CCmMutexThreadRecursive>;

// The node id that the constructor gives the local video endpoint. Its timestamp calls must pass
// the same id.
constexpr uint32_t kLocalVideoNodeID = 0xFFFFFFFF;

// What the two registrations log; they differ in nothing else.
struct RegistryTexts {
    const char* method;
    const char* counter;    // ", m_dwAVsync...EndpointCount:"
    const char* lowMemory;  // allocation failure
    const char* after;      // heading of the dump at trace level 500
    bool logMatch;          // the listen side logs every endpoint of the node it meets
};

constexpr RegistryTexts kSourceTexts{"CMmAVSyncController::RegisterSource", ", m_dwAVsyncSoureEndpointCount:",
                                     "Low memory to create a AVSyncSourceEndpoint", "after register source", false};
constexpr RegistryTexts kListenTexts{"CMmAVSyncController::RegisterListen", ", m_dwAVsyncListenEndpointCount:",
                                     "Low memory to create a AVSyncListenEndpoint", "after register listen", true};

// Expects the caller to hold m_Mutex, as do the other helpers here that walk a registry.
template <class Endpoint>
void PrintRegistry(std::map<uint32_t, std::unique_ptr<Endpoint>>& registry)
{
    WalkRegistry(registry, [](uint32_t, std::unique_ptr<Endpoint>& endpoint) { endpoint->PrintInformation(); });
}

// Calls fn on every endpoint of the node; the result of the last call, failure when none.
template <class Endpoint, class Fn>
CmResult ForEachOfNode(std::map<uint32_t, std::unique_ptr<Endpoint>>& registry, uint32_t nodeId, Fn&& fn)
{
    // Starting from failure covers a node without endpoints. When several match, the last one
    // visited decides: a failure followed by a success gives success.
    CmResult rv = CM_ERROR_FAILURE;
    WalkRegistry(registry, [&](uint32_t, std::unique_ptr<Endpoint>& endpoint) {
        if (endpoint->HasNodeID(nodeId)) rv = fn(*endpoint);
    });
    return rv;
}

// Registers a medium of a node: on the node's endpoints when it has any, else on the
// idle endpoint with the highest key, else on a new one. Every idle endpoint met on the
// way is reset.
template <class Endpoint, class RegisterFn>
CmResult RegisterEndpoint(std::map<uint32_t, std::unique_ptr<Endpoint>>& registry, uint32_t& counter,
                          const RegistryTexts& texts, uint32_t nodeId, RegisterFn&& registerOn, const void* self)
{
    bool matched = false;
    // A flag of its own is needed because 0 is a valid key, the one the first endpoint gets.
    bool haveCandidate = false;
    uint32_t candidate = 0;
    CmResult rv = CM_ERROR_FAILURE;
    // The walk goes on after a match, since it also resets idle endpoints. Each idle one
    // overwrites the candidate: with keys 1 and 4 idle, 4 is left at the end.
    WalkRegistry(registry, [&](uint32_t key, std::unique_ptr<Endpoint>& endpoint) {
        if (endpoint->HasNodeID(nodeId)) {
            if (texts.logMatch) {
                torvel::SessionLogThis(1, texts.method,
                               "find node(" + std::to_string(endpoint->GetNodeID()) + ") for nodeid:" +
                                   std::to_string(nodeId) + texts.counter + std::to_string(counter),
                               self);
            }
            rv = registerOn(*endpoint);
            matched = true;
        }
        // Comes after the registration above, so an endpoint of this node is judged by the state
        // that registration left it in.
        if (!endpoint->IsInUse()) {
            endpoint->Reset();
            candidate = key;
            haveCandidate = true;
        }
    });
    // A match is final even if its registration failed: no second endpoint is tried for the node,
    // and the dump below is skipped.
    if (matched) return rv;

    if (haveCandidate) {
        // The key comes from the walk just done and the caller has held the mutex since, so at()
        // finds it.
        Endpoint& endpoint = *registry.at(candidate);
        torvel::SessionLogThis(1, texts.method,
                       "find a re-usable node(" + std::to_string(endpoint.GetNodeID()) + ") for nodeid:" +
                           std::to_string(nodeId) + texts.counter + std::to_string(counter),
                       self);
        endpoint.SetNodeID(nodeId);
        rv = registerOn(endpoint);
        // After a failed registration the endpoint is reset again and stays in the registry, where
        // a later registration can take it.
        if (CM_FAILED(rv)) endpoint.Reset();
    } else {
        std::unique_ptr<Endpoint> endpoint(new (std::nothrow) Endpoint);
        if (!endpoint) {
            torvel::SessionLogThis(3, texts.method, texts.lowMemory, self);
            rv = CM_ERROR_FAILURE;
        } else {
            endpoint->SetNodeID(nodeId);
            rv = registerOn(*endpoint);
            // A new endpoint enters the registry only after its registration succeeded. Otherwise
            // the unique_ptr destroys it here and the counter stays as it was.
            if (CM_SUCCEEDED(rv)) {
                // The counter is both the number of endpoints and the next free key. Endpoints are
                // not erased singly, so keys run without gaps: with keys 0 and 1 present, the new
                // one gets 2 and the counter becomes 3. Erasing one and lowering the counter would
                // make a later emplace meet a taken key and drop the new endpoint.
                registry.emplace(counter, std::move(endpoint));
                ++counter;
                torvel::SessionLogThis(1, texts.method,
                               "create a  node for nodeid:" + std::to_string(nodeId) + texts.counter +
                                   std::to_string(counter),
                               self);
            }
        }
    }
    // Reached after a reuse or a creation, failed ones included.
    if (AVSyncTraceAt(kAVSyncTraceRegistry)) {
        torvel::SessionLogThis(1, texts.method, texts.after, self);
        PrintRegistry(registry);
    }
    return rv;
}

bool validLookup(uint32_t lookup) { return lookup == AV_SYNC_LOOKUP_BY_SOURCE_ID || lookup == AV_SYNC_LOOKUP_BY_NODE_ID; }

}  // namespace

std::atomic<CMmAVSyncController*> CMmAVSyncController::s_pInstance{nullptr};

CMmAVSyncController* CMmAVSyncController::Instance()
{
    // Thread-safe initialisation; destroyed at process exit.
    static CMmAVSyncController instance;
    // A static initialiser runs once even when threads race here, so the pointer is stored and
    // logged a single time.
    static const bool published = [] {
        s_pInstance.store(&instance, std::memory_order_release);
        TV_LOG(1, "CMmAVSyncController::Instance",
               "create a CMmAVSyncController instance, s_pInstance: " << static_cast<const void*>(&instance));
        return true;
    }();
    (void)published;
    // Reads the atomic instead of returning the static's address, so a call made after the
    // destructor has run gets null.
    return s_pInstance.load(std::memory_order_acquire);
}

CMmAVSyncController::CMmAVSyncController()
{
    m_LocalVideoEndpoint.SetNodeID(kLocalVideoNodeID);
    TV_LOG_THIS(1, "CMmAVSyncController::CMmAVSyncController", "end");
}

CMmAVSyncController::~CMmAVSyncController()
{
    // Takes the mutex itself and empties both registries before the pointer is withdrawn.
    ClearAllMaps();
    // compare_exchange_strong takes the expected value by reference and may write to it, so it
    // needs a variable rather than this.
    CMmAVSyncController* self = this;
    // Clears the published pointer only if it still names this object.
    s_pInstance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    TV_LOG_THIS(1, "CMmAVSyncController::~CMmAVSyncController", "end");
    m_LocalVideoEndpoint.Reset();
}

// Releasing the last reference deletes nothing, because the object is a static that the runtime
// destroys at exit.
void CMmAVSyncController::OnReferenceDestory()
{
    TV_LOG_THIS(2, "CMmAVSyncController::OnReferenceDestory", "last reference released, the controller stays");
}

CmResult CMmAVSyncController::SetLocalVideoTimestamp(uint32_t timestamp)
{
    Guard guard(m_Mutex);
    m_LocalVideoEndpoint.SetTimestamp(kLocalVideoNodeID, 0, AV_SYNC_MEDIA_TYPE_VIDEO, timestamp);
    return CM_OK;
}

uint32_t CMmAVSyncController::GetLocalVideoTimestamp()
{
    Guard guard(m_Mutex);
    return m_LocalVideoEndpoint.GetTimestamp(kLocalVideoNodeID, 0, AV_SYNC_MEDIA_TYPE_VIDEO);
}

// Returns the first match in ascending key order, or null. A lookup other than by source id is
// treated as by node id, so callers run validLookup first. The caller must hold m_Mutex for as
// long as it uses the pointer, since ClearAllMaps destroys the endpoints.
AVSyncListenEndpoint* CMmAVSyncController::FindListen(uint32_t mediaType, uint32_t lookup, uint32_t id)
{
    for (auto& [key, endpoint] : m_ListenEndpoints) {
        const bool match = lookup == AV_SYNC_LOOKUP_BY_SOURCE_ID ? endpoint->HasSourceID(mediaType, id)
                                                                 : endpoint->HasNodeID(id);
        if (match) return endpoint.get();
    }
    return nullptr;
}

CmResult CMmAVSyncController::SetListenTimestamp(uint32_t mediaType, uint32_t lookup, uint32_t id,
                                                 uint32_t timestamp)
{
    Guard guard(m_Mutex);
    if (mediaType > AV_SYNC_MEDIA_TYPE_VIDEO || !validLookup(lookup)) return CM_ERROR_FAILURE;
    AVSyncListenEndpoint* endpoint = FindListen(mediaType, lookup, id);
    if (endpoint == nullptr) return CM_ERROR_FAILURE;
    // A caller that looks up by node gives no source id, so the endpoint supplies the one it holds
    // for this medium.
    const uint32_t sourceId = lookup == AV_SYNC_LOOKUP_BY_SOURCE_ID ? id : endpoint->GetSourceID(mediaType);
    return endpoint->SetTimestamp(endpoint->GetNodeID(), sourceId, mediaType, timestamp);
}

// The id may belong to one medium and the time to the other: an audio source id can be used to
// read the video timestamp of the same endpoint. On failure *timestamp keeps the caller's value.
CmResult CMmAVSyncController::GetListenTimestamp(uint32_t mediaTypeOfId, uint32_t lookup, uint32_t id,
                                                 uint32_t mediaTypeToRead, uint32_t* timestamp)
{
    if (timestamp == nullptr) return CM_ERROR_FAILURE;
    Guard guard(m_Mutex);
    if (mediaTypeOfId > AV_SYNC_MEDIA_TYPE_VIDEO || !validLookup(lookup)) return CM_ERROR_FAILURE;
    AVSyncListenEndpoint* endpoint = FindListen(mediaTypeOfId, lookup, id);
    if (endpoint == nullptr) return CM_ERROR_FAILURE;
    *timestamp = endpoint->GetTimestamp(endpoint->GetNodeID(), mediaTypeToRead);
    return CM_OK;
}

// Whatever cannot be judged is played: audio, an unknown lookup or a video with no listen
// endpoint. A stream that was never registered is therefore not held back, and only a known
// endpoint can decide otherwise.
uint32_t CMmAVSyncController::DecidePlay(uint32_t mediaType, uint32_t lookup, uint32_t id, uint32_t videoTimestamp)
{
    Guard guard(m_Mutex);
    if (mediaType != AV_SYNC_MEDIA_TYPE_VIDEO || !validLookup(lookup)) return AV_SYNC_DECISION_PLAY;
    AVSyncListenEndpoint* endpoint = FindListen(mediaType, lookup, id);
    if (endpoint == nullptr) return AV_SYNC_DECISION_PLAY;
    return endpoint->DecidePlay(mediaType, videoTimestamp);
}

CmResult CMmAVSyncController::RegisterSource(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType,
                                             IAVSyncSourceSink* sink)
{
    Guard guard(m_Mutex);
    // The lambda carries the arguments that only sources have, such as the sink, which lets both
    // registries share RegisterEndpoint. It runs before this call returns, so capturing by
    // reference holds.
    return RegisterEndpoint(
        m_SourceEndpoints, m_dwAVsyncSoureEndpointCount, kSourceTexts, nodeId,
        [&](AVSyncSourceEndpoint& endpoint) { return endpoint.Register(nodeId, sourceId, mediaType, sink); }, this);
}

// The endpoint stays in the map and the counter does not fall. Once it is idle, the next
// registration that walks the registry resets it and may give it to another node.
CmResult CMmAVSyncController::UnRegisterSource(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType)
{
    Guard guard(m_Mutex);
    const CmResult rv = ForEachOfNode(m_SourceEndpoints, nodeId, [&](AVSyncSourceEndpoint& endpoint) {
        return endpoint.UnRegister(nodeId, sourceId, mediaType);
    });
    if (AVSyncTraceAt(kAVSyncTraceRegistry)) {
        TV_LOG_THIS(1, "CMmAVSyncController::UnRegisterSource", "after unregister source");
        PrintRegistry(m_SourceEndpoints);
    }
    return rv;
}

uint32_t CMmAVSyncController::GetSourceTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType)
{
    Guard guard(m_Mutex);
    // Stays 0 when the node has no endpoint, so callers cannot tell that case from a timestamp of
    // 0. QuerySourceTimestamp does report the difference.
    uint32_t timestamp = 0;
    ForEachOfNode(m_SourceEndpoints, nodeId, [&](AVSyncSourceEndpoint& endpoint) {
        timestamp = endpoint.GetTimestamp(nodeId, sourceId, mediaType);
        return CM_OK;
    });
    return timestamp;
}

CmResult CMmAVSyncController::SetSourceData(uint32_t nodeId, uint32_t sourceId, uint32_t fromMediaType,
                                            uint32_t toMediaType, uint32_t operation, uint32_t* data, size_t length)
{
    Guard guard(m_Mutex);
    if (data == nullptr) return CM_ERROR_FAILURE;
    // Uses just the first word of data; toMediaType plays no part in this operation.
    if (operation == AV_SYNC_SOURCE_DATA_TIMESTAMP) {
        return ForEachOfNode(m_SourceEndpoints, nodeId, [&](AVSyncSourceEndpoint& endpoint) {
            return endpoint.SetTimestamp(nodeId, sourceId, fromMediaType, *data);
        });
    }
    // Hands data and length on to the endpoint under the fixed kind AV_SYNC_INFO_NOTIFY_ACTIVE_ID,
    // with both media types.
    if (operation == AV_SYNC_SOURCE_DATA_INFO) {
        return ForEachOfNode(m_SourceEndpoints, nodeId, [&](AVSyncSourceEndpoint& endpoint) {
            return endpoint.SetSourceInfo(nodeId, sourceId, fromMediaType, toMediaType, AV_SYNC_INFO_NOTIFY_ACTIVE_ID,
                                          data, length);
        });
    }
    return CM_ERROR_FAILURE;
}

// Only query 0 is answered. The timestamp goes to the place that *result points to.
CmResult CMmAVSyncController::QuerySourceTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType,
                                                   void* /*reserved*/, int32_t query, uint32_t** result)
{
    if (query != 0 || result == nullptr) return CM_ERROR_FAILURE;
    Guard guard(m_Mutex);
    bool matched = false;
    ForEachOfNode(m_SourceEndpoints, nodeId, [&](AVSyncSourceEndpoint& endpoint) {
        matched = true;
        // A null *result is allowed and turns the call into a test of whether the node has a
        // source endpoint.
        if (*result != nullptr) **result = endpoint.GetTimestamp(nodeId, sourceId, mediaType);
        return CM_OK;
    });
    return matched ? CM_OK : CM_ERROR_FAILURE;
}

CmResult CMmAVSyncController::RegisterListen(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType)
{
    Guard guard(m_Mutex);
    return RegisterEndpoint(
        m_ListenEndpoints, m_dwAVsyncListenEndpointCount, kListenTexts, nodeId,
        [&](AVSyncListenEndpoint& endpoint) { return endpoint.Register(nodeId, sourceId, mediaType); }, this);
}

// Works like UnRegisterSource, on the listen registry: the endpoint is kept for reuse and
// ListenEndpointCount does not change.
CmResult CMmAVSyncController::UnregisterListen(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType)
{
    Guard guard(m_Mutex);
    const CmResult rv = ForEachOfNode(m_ListenEndpoints, nodeId, [&](AVSyncListenEndpoint& endpoint) {
        return endpoint.UnRegister(nodeId, sourceId, mediaType);
    });
    if (AVSyncTraceAt(kAVSyncTraceRegistry)) {
        TV_LOG_THIS(1, "CMmAVSyncController::UnregisterListen", "after unregister listen");
        PrintRegistry(m_ListenEndpoints);
    }
    return rv;
}

// The thresholds go to listen endpoints that exist now. They are not remembered for later ones, so
// the node must be registered first or the call fails.
CmResult CMmAVSyncController::SetAVSyncThreshold(uint32_t nodeId, int32_t early, int32_t later, int32_t abnormal)
{
    Guard guard(m_Mutex);
    return ForEachOfNode(m_ListenEndpoints, nodeId, [&](AVSyncListenEndpoint& endpoint) {
        return endpoint.SetAVSyncThreshold(nodeId, early, later, abnormal);
    });
}

CmResult CMmAVSyncController::SetAVSyncAudioBufferStatus(uint32_t nodeId, uint32_t status)
{
    Guard guard(m_Mutex);
    return ForEachOfNode(m_ListenEndpoints, nodeId, [&](AVSyncListenEndpoint& endpoint) {
        return endpoint.SetAVSyncAudioBufferStatus(nodeId, status);
    });
}

int32_t CMmAVSyncController::GetListenMaxDelayPercentage()
{
    Guard guard(m_Mutex);
    const bool trace = AVSyncTraceAt(kAVSyncTraceRegistry);
    // Starting at -1 lets a delay of 0 percent count as a maximum, and a result of -1 means that
    // no endpoint gave statistics.
    int32_t maximum = -1;
    uint32_t maximumNode = 0;
    WalkRegistry(m_ListenEndpoints, [&](uint32_t, std::unique_ptr<AVSyncListenEndpoint>& endpoint) {
        AVSyncStatistics statistics{};
        // An endpoint that cannot give statistics is left out and does not end the walk.
        if (CM_FAILED(endpoint->GetListenAVSyncStatistics(endpoint->GetNodeID(), &statistics))) return;
        // The comparison is strict, so on a tie the endpoint met first keeps its place: with 5, 12
        // and 12 the node of the first 12 is reported.
        if (static_cast<int32_t>(statistics.dwPercentageDelayed) > maximum) {
            maximum = static_cast<int32_t>(statistics.dwPercentageDelayed);
            maximumNode = endpoint->GetNodeID();
        }
        if (trace) {
            TV_LOG_THIS(1, "CMmAVSyncController::GetListenMaxDelayPercentage",
                        "nodeID:" << maximumNode << AVSyncStatisticsText(statistics));
        }
    });
    if (trace) {
        TV_LOG_THIS(1, "CMmAVSyncController::GetListenMaxDelayPercentage",
                    "max delay percentage:" << maximum << ", nodeID " << maximumNode);
    }
    return maximum;
}

// If several endpoints carry the node, each call gets the same statistics pointer and the result
// of the last one is returned.
CmResult CMmAVSyncController::GetListenAVSyncStatistics(uint32_t nodeId, AVSyncStatistics* statistics)
{
    if (statistics == nullptr) return CM_ERROR_FAILURE;
    Guard guard(m_Mutex);
    return ForEachOfNode(m_ListenEndpoints, nodeId, [&](AVSyncListenEndpoint& endpoint) {
        return endpoint.GetListenAVSyncStatistics(nodeId, statistics);
    });
}

CmResult CMmAVSyncController::SetOption(uint32_t nodeId, int32_t option, void* value, size_t size)
{
    // The range test relies on the numeric order of the option constants. A value inside the range
    // with no case of its own below goes to the listen endpoints.
    if (option < AV_SYNC_OPTION_SYNC_MODE || option > AV_SYNC_OPTION_SMOOTH_THRESHOLD) return CM_ERROR_FAILURE;
    Guard guard(m_Mutex);
    switch (option) {
    case AV_SYNC_OPTION_TRACE_LEVEL: {
        if (value == nullptr) {
            TV_LOG_THIS(3, "CMmAVSyncController::SetOption", "AV_SYNC_OPTION_TRACE_LEVEL,pOption is NULL ");
            return CM_ERROR_FAILURE;
        }
        int32_t level = 0;
        std::memcpy(&level, value, sizeof(level));
        // The level is global to the process: nodeId plays no part, and no endpoint needs to
        // exist.
        g_avsynctracelevel.store(level, std::memory_order_relaxed);
        TV_LOG_THIS(1, "CMmAVSyncController::SetOption", "AV_SYNC_OPTION_TRACE_LEVEL,g_avsynctracelevel:" << level);
        return CM_OK;
    }
    // The two refine options belong to the sending side, so they go to the source registry. They
    // fail if the node has no source endpoint.
    case AV_SYNC_OPTION_SOURCE_AUDIO_REFINE:
    case AV_SYNC_OPTION_SOURCE_VIDEO_REFINE:
        return ForEachOfNode(m_SourceEndpoints, nodeId, [&](AVSyncSourceEndpoint& endpoint) {
            return endpoint.SetOption(static_cast<uint32_t>(option), value, size);
        });
    default:
        return ForEachOfNode(m_ListenEndpoints, nodeId, [&](AVSyncListenEndpoint& endpoint) {
            return endpoint.SetOption(static_cast<uint32_t>(option), value, size);
        });
    }
}

// Prints regardless of the trace level, unlike the dumps after a registration. Idle endpoints
// appear as well, since they are still in the maps.
void CMmAVSyncController::PrintAllEndPointInfo()
{
    Guard guard(m_Mutex);
    TV_LOG_THIS(1, "CMmAVSyncController::PrintAllEndPointInfo", "");
    TV_LOG_THIS(1, "CMmAVSyncController::PrintAllEndPointInfo", "Total source Endpoints:" << m_SourceEndpoints.size());
    PrintRegistry(m_SourceEndpoints);
    PrintRegistry(m_ListenEndpoints);
}

void CMmAVSyncController::ClearAllMaps()
{
    TV_LOG_THIS(1, "CMmAVSyncController::ClearAllMaps", "begin");
    Guard guard(m_Mutex);
    // Each endpoint is reset while it is still in its map, and only then do the clears destroy it.
    for (auto& [key, endpoint] : m_ListenEndpoints) endpoint->Reset();
    for (auto& [key, endpoint] : m_SourceEndpoints) endpoint->Reset();
    m_ListenEndpoints.clear();
    m_SourceEndpoints.clear();
    // The counters are the next keys, so they must return to 0 together with the maps, under the
    // same lock.
    m_dwAVsyncSoureEndpointCount = 0;
    m_dwAVsyncListenEndpointCount = 0;
    TV_LOG_THIS(1, "CMmAVSyncController::ClearAllMaps", "end");
}

// Includes idle endpoints that wait for reuse, so the number can be higher than that of registered
// nodes.
uint32_t CMmAVSyncController::SourceEndpointCount() const
{
    Guard guard(m_Mutex);
    return m_dwAVsyncSoureEndpointCount;
}

uint32_t CMmAVSyncController::ListenEndpointCount() const
{
    Guard guard(m_Mutex);
    return m_dwAVsyncListenEndpointCount;
}

// Hands out a pointer to the shared object without taking a reference here; the caller does not
// own it.
CmResult MmGetAVSyncController(IMmAVSyncController** controller)
{
    if (controller == nullptr) return CM_ERROR_FAILURE;
    *controller = CMmAVSyncController::Instance();
    // Instance() gives null once the controller has been destroyed at exit, and that is reported
    // as a failure.
    return *controller != nullptr ? CM_OK : CM_ERROR_FAILURE;
}
