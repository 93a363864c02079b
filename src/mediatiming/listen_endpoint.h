#pragma once

#include <torvel/av_sync.h>

#include <cstddef>
#include <cstdint>

// The receiving-side record of one node: the node's received audio and video streams
// register here by source id, the audio playout reports its timestamps and buffer state,
// and the video playout asks per frame whether to play, hold or drop (DecidePlay). Time
// is the 32-bit tick count; differences are taken modulo 2^32. No lock of its own: the
// controller calls every operation under its recursive mutex.
class AVSyncListenEndpoint {
public:
    // Defaults of a new or reset endpoint, in ms.
    static constexpr uint32_t kDefaultEarlyThreshold = 100;
    static constexpr uint32_t kDefaultLaterThreshold = 100;
    static constexpr uint32_t kDefaultAbnormalThreshold = 10000;
    static constexpr uint16_t kDefaultSmoothAheadThreshold = 20;
    static constexpr uint16_t kDefaultSmoothLaterThreshold = 30;

    AVSyncListenEndpoint();
    AVSyncListenEndpoint(const AVSyncListenEndpoint&) = delete;
    AVSyncListenEndpoint& operator=(const AVSyncListenEndpoint&) = delete;

    // A new or reset endpoint belongs to no node, so that it matches no node id (0
    // included) until the controller gives it one.
    void SetNodeID(uint32_t nodeId)
    {
        m_dwNodeID = nodeId;
        m_bHasNodeID = true;
    }
    uint32_t GetNodeID() const { return m_dwNodeID; }
    bool HasNodeID(uint32_t nodeId) const { return m_bHasNodeID && m_dwNodeID == nodeId; }
    bool HasSourceID(uint32_t mediaType, uint32_t sourceId) const
    {
        return m_bHasNodeID && (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO || mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) &&
               GetSourceID(mediaType) == sourceId;
    }

    CmResult Register(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType);
    CmResult UnRegister(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType);
    CmResult SetTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType, uint32_t timestamp);
    // The stored timestamp plus the refine of the media type; 0 for another type or node.
    uint32_t GetTimestamp(uint32_t nodeId, uint32_t mediaType) const;
    // The registered source id of the media type; 0 for another type.
    uint32_t GetSourceID(uint32_t mediaType) const;
    CmResult SetAVSyncThreshold(uint32_t nodeId, int32_t early, int32_t later, int32_t abnormal);
    CmResult SetAVSyncAudioBufferStatus(uint32_t nodeId, uint32_t status);
    CmResult SetOption(uint32_t option, void* value, size_t size);
    // Hands out the counts since the last read with their percentages and starts a new
    // period. out must not be null.
    CmResult GetListenAVSyncStatistics(uint32_t nodeId, AVSyncStatistics* out);
    uint32_t DecidePlay(uint32_t mediaType, uint32_t videoTimestamp);

    void PrintInformation() const;
    void Reset();
    bool IsInUse() const { return m_bIsAudioRegisted != 0 || m_bIsVideoRegisted != 0; }

private:
    // Helpers of DecidePlay (play_decision.cpp).
    struct Frame;
    uint32_t Pace(const Frame& frame, bool late);
    void RecordPlay(const Frame& frame, bool late);
    // Steps 6 to 9 of the decision, on a fresh audio clock.
    uint32_t DecideAgainstAudio(const Frame& frame);

    uint32_t m_dwNodeID = 0;
    bool m_bHasNodeID = false;
    uint32_t m_dwAudioSourceID = 0;
    uint32_t m_dwAudioTimestamp = 0;
    int32_t m_nAudioRefine = 0;
    uint32_t m_dwAudioUpdateTickcount = 0;
    uint32_t m_bIsAudioRegisted = 0;
    uint32_t m_bHasAudioUpdated = 0;
    uint32_t m_nAudioBufferStatus = AV_SYNC_AUDIO_BUFFER_PLAY;
    uint32_t m_dwVideoSourceID = 0;
    uint32_t m_dwVideoTimestamp = 0;
    int32_t m_nVideoRefine = 0;
    uint32_t m_dwVideoUpdateTickcount = 0;
    uint32_t m_bIsVideoRegisted = 0;
    uint32_t m_AVSyncMode = AV_SYNC_MODE_BEST_EFFORT;
    uint32_t m_dwVideoEarly_Threshold = kDefaultEarlyThreshold;
    uint32_t m_dwVideoLater_Threshold = kDefaultLaterThreshold;
    uint32_t m_dwVideoAbnormal_Threshold = kDefaultAbnormalThreshold;
    uint32_t m_dwPlayFrameCount = 0;
    uint32_t m_dwPlayFrameStartTickcount = 0;
    uint32_t m_dwRebufferTickcount = 0;
    uint32_t m_dwLastPlayTickcount = 0;
    uint16_t ulSmoothVideoAheadThreshold = kDefaultSmoothAheadThreshold;
    uint16_t ulSmoothVideoLaterThreshold = kDefaultSmoothLaterThreshold;
    AVSyncStatistics m_Statistics{};
    uint32_t m_bSmoothVideo = 1;
};
