#pragma once

// A/V synchronisation: the host's sending side keeps one extrapolated clock per node
// (participant) shared by its audio and video sources; its receiving side asks, frame by
// frame, whether a video frame is to be played, held or dropped against the node's
// audio clock. All timestamps and thresholds are milliseconds in u32 with wrap-around.

#include <torvel/export.h>

#include <cstddef>
#include <cstdint>

#include "dorn/mutex.h"
#include "dorn/result.h"
#include "dorn/timer_delete.h"

// Media types.
constexpr uint32_t AV_SYNC_MEDIA_TYPE_AUDIO = 0;
constexpr uint32_t AV_SYNC_MEDIA_TYPE_VIDEO = 1;

// How the listen operations read their id.
constexpr uint32_t AV_SYNC_LOOKUP_BY_SOURCE_ID = 0;
constexpr uint32_t AV_SYNC_LOOKUP_BY_NODE_ID = 1;

// Answers of DecidePlay.
constexpr uint32_t AV_SYNC_DECISION_DROP = 0;
constexpr uint32_t AV_SYNC_DECISION_PLAY = 1;
constexpr uint32_t AV_SYNC_DECISION_REBUFFER = 2;

// Synchronisation modes (option AV_SYNC_OPTION_SYNC_MODE).
constexpr uint32_t AV_SYNC_MODE_STRICT = 0;
constexpr uint32_t AV_SYNC_MODE_BEST_EFFORT = 1;
constexpr uint32_t AV_SYNC_MODE_NO_SYNC = 2;

// Audio buffer states reported by the audio playout.
constexpr uint32_t Rebuf_NoDATA = 0;
constexpr uint32_t AV_SYNC_AUDIO_BUFFER_PLAY = 1;
constexpr uint32_t Rebuffer_WithData = 2;

// Options of IMmAVSyncController::SetOption.
constexpr int32_t AV_SYNC_OPTION_SYNC_MODE = 0;             // u32 0..2, listen endpoints
constexpr int32_t AV_SYNC_OPTION_SOURCE_AUDIO_REFINE = 1;   // i32 ms, source endpoints
constexpr int32_t AV_SYNC_OPTION_SOURCE_VIDEO_REFINE = 2;   // i32 ms, source endpoints
constexpr int32_t AV_SYNC_OPTION_LISTEN_AUDIO_REFINE = 3;   // i32 ms, listen endpoints
constexpr int32_t AV_SYNC_OPTION_LISTEN_VIDEO_REFINE = 4;   // i32 ms, listen endpoints
constexpr int32_t AV_SYNC_OPTION_TRACE_LEVEL = 5;           // i32, whole controller
constexpr int32_t AV_SYNC_OPTION_SMOOTHING = 6;             // u32, 0 off
constexpr int32_t AV_SYNC_OPTION_SMOOTH_THRESHOLD = 7;      // two u16: ahead, later

// Information passed to IAVSyncSourceSink::OnAVSyncSourceInfo.
constexpr uint32_t AV_SYNC_INFO_AUDIO_PEER = 1;        // to video: u32, audio present
constexpr uint32_t AV_SYNC_INFO_VIDEO_PEER = 2;        // to audio: u32, video present
constexpr uint32_t AV_SYNC_INFO_NOTIFY_ACTIVE_ID = 3;  // to audio: AVSyncNotifyActiveID*
// The "from" value of the endpoint's own notifications (no media type has it).
constexpr uint32_t AV_SYNC_FROM_ENDPOINT = 2;

// Operations of IMmAVSyncController::SetSourceData.
constexpr uint32_t AV_SYNC_SOURCE_DATA_TIMESTAMP = 0;
constexpr uint32_t AV_SYNC_SOURCE_DATA_INFO = 3;

// The data of AV_SYNC_INFO_NOTIFY_ACTIVE_ID: two u32, 8 bytes.
struct AVSyncNotifyActiveID {
    uint32_t dwNodeID;
    uint32_t dwSourceID;
};

// Playout counts of one receiving node since the last read, and the percentages of the
// copy handed out (count * 100 / dwTotalPlayOutCount).
struct AVSyncStatistics {
    uint32_t dwTotalPlayOutCount;    // frames played
    uint32_t dwBufferredCount;       // frames held because video was ahead
    uint32_t dwPlayinDurationCount;  // frames played that were not late
    uint32_t dwPlayDelayedCount;     // frames that arrived late
    uint32_t dwPercentageDelayed;
    uint32_t dwPercentageBufferred;
    uint32_t dwPercentageDuration;
};

// Implemented by the host for each registered source. It may call the controller again
// from inside the call (on the same thread).
class TORVEL_API IAVSyncSourceSink {
public:
    // from: the sending media type, or AV_SYNC_FROM_ENDPOINT; to: the media type of this
    // sink. The result is not used.
    virtual CmResult OnAVSyncSourceInfo(uint32_t from, uint32_t to, uint32_t infoType, void* data,
                                        size_t length) = 0;
    virtual ~IAVSyncSourceSink() = default;
};

class TORVEL_API IAVSyncSourceController {
public:
    virtual CmResult SetLocalVideoTimestamp(uint32_t timestamp) = 0;
    virtual uint32_t GetLocalVideoTimestamp() = 0;
    virtual ~IAVSyncSourceController() = default;
};

class TORVEL_API IAVSyncListenController {
public:
    virtual CmResult SetListenTimestamp(uint32_t mediaType, uint32_t lookup, uint32_t id,
                                        uint32_t timestamp) = 0;
    virtual CmResult GetListenTimestamp(uint32_t mediaTypeOfId, uint32_t lookup, uint32_t id,
                                        uint32_t mediaTypeToRead, uint32_t* timestamp) = 0;
    virtual uint32_t DecidePlay(uint32_t mediaType, uint32_t lookup, uint32_t id, uint32_t videoTimestamp) = 0;
    virtual ~IAVSyncListenController() = default;
};

// The process-wide controller. It lives until process exit: releasing a reference never
// deletes it.
class TORVEL_API IMmAVSyncController : public IAVSyncSourceController,
                                       public IAVSyncListenController,
                                       public CCmReferenceControlTimerDeleteT<CCmMutexThread> {
public:
    virtual CmResult RegisterSource(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType,
                                    IAVSyncSourceSink* sink) = 0;
    virtual CmResult UnRegisterSource(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType) = 0;
    virtual uint32_t GetSourceTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType) = 0;
    virtual CmResult SetSourceData(uint32_t nodeId, uint32_t sourceId, uint32_t fromMediaType,
                                   uint32_t toMediaType, uint32_t operation, uint32_t* data, size_t length) = 0;
    virtual CmResult QuerySourceTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType,
                                          void* reserved, int32_t query, uint32_t** result) = 0;
    virtual CmResult RegisterListen(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType) = 0;
    virtual CmResult UnregisterListen(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType) = 0;
    virtual CmResult SetAVSyncThreshold(uint32_t nodeId, int32_t early, int32_t later, int32_t abnormal) = 0;
    virtual CmResult SetAVSyncAudioBufferStatus(uint32_t nodeId, uint32_t status) = 0;
    virtual CmResult Reserved1() = 0;
    virtual CmResult Reserved2() = 0;
    // The highest delayed percentage of any receiving node, -1 when none has one. Reading
    // starts a new statistics period for every node.
    virtual int32_t GetListenMaxDelayPercentage() = 0;
    virtual CmResult GetListenAVSyncStatistics(uint32_t nodeId, AVSyncStatistics* statistics) = 0;
    virtual CmResult SetOption(uint32_t nodeId, int32_t option, void* value, size_t size) = 0;
    virtual void PrintAllEndPointInfo() = 0;
};

// The one controller of the process (made on the first call; no reference is taken).
// 0, or 0x46004001 for a null out-pointer.
extern "C" TORVEL_API CmResult MmGetAVSyncController(IMmAVSyncController** controller);
