#pragma once

#include <torvel/av_sync.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// The sending-side record of one node: the node's audio and video sources register here
// with their sinks, share one clock extrapolated from the last timestamp either of them
// set, and pass information to each other. No lock of its own: the controller calls
// every operation under its recursive mutex, sinks included.
class AVSyncSourceEndpoint {
public:
    AVSyncSourceEndpoint() = default;
    AVSyncSourceEndpoint(const AVSyncSourceEndpoint&) = delete;
    AVSyncSourceEndpoint& operator=(const AVSyncSourceEndpoint&) = delete;

    // A new or reset endpoint belongs to no node, so that it matches no node id (0
    // included) until the controller gives it one.
    void SetNodeID(uint32_t nodeId)
    {
        m_dwNodeID = nodeId;
        m_bHasNodeID = true;
    }
    uint32_t GetNodeID() const { return m_dwNodeID; }
    bool HasNodeID(uint32_t nodeId) const { return m_bHasNodeID && m_dwNodeID == nodeId; }

    CmResult Register(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType, IAVSyncSourceSink* sink);
    CmResult UnRegister(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType);
    CmResult SetTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType, uint32_t timestamp);
    uint32_t GetTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType);
    CmResult SetSourceInfo(uint32_t nodeId, uint32_t sourceId, uint32_t from, uint32_t to, uint32_t infoType,
                           void* data, size_t length);
    CmResult SetOption(uint32_t option, void* value, size_t size);

    void PrintInformation() const;
    void Reset();
    bool IsInUse() const { return m_bIsAudioRegisted != 0 || m_bIsVideoRegisted != 0; }

private:
    // The endpoint's own notifications (from AV_SYNC_FROM_ENDPOINT, length 0). A sink may
    // re-enter the controller and change this endpoint, so callers re-read the state each
    // notification depends on right before it.
    void CallAudioSink(uint32_t infoType, void* data);
    void CallVideoSink(uint32_t infoType, void* data);

    uint32_t m_dwNodeID = 0;
    bool m_bHasNodeID = false;
    IAVSyncSourceSink* m_pAudioSourceSink = nullptr;
    uint32_t m_dwAudioSourceID = 0;
    uint32_t m_dwAudioTimestamp = 0;
    int32_t m_nAudioRefine = 0;
    uint32_t m_bIsAudioRegisted = 0;
    IAVSyncSourceSink* m_pVideoSourceSink = nullptr;
    uint32_t m_dwVideoSourceID = 0;
    uint32_t m_dwVideoTimestamp = 0;
    int32_t m_nVideoRefine = 0;
    uint32_t m_bIsVideoRegisted = 0;
    std::unique_ptr<AVSyncNotifyActiveID> m_pNotifyActiveID;
    uint32_t m_dwBaseTimetamp = 0;
    uint32_t m_dwBaseTickcont = 0;
    uint32_t m_dwPreviousTimestamp = 0;
};
