/*
 * Keeps the audio and video receive state of one node and hands it out again as timestamps, source
 * ids and statistics. Register and UnRegister switch each media type on and off, SetTimestamp
 * stores a media timestamp with the local tick of its arrival, and GetTimestamp adds the
 * configured refine only on reading. Calls that take a node id fail, or read 0, until SetNodeID
 * has bound the endpoint to that node. The play counts gather in one record that a successful
 * read, a video unregistration or Reset clears. Reset unbinds the endpoint and restores its
 * defaults, so that it can serve another node.
 */
#include "mediatiming/listen_endpoint.h"

#include <algorithm>
#include <cstring>

#include "foundation/session_log.h"
#include "mediatiming/av_sync_trace.h"
#include "os/tick_count.h"

namespace {

// count * 100 / total in integers, so that 29 of 100 reads 29.
uint32_t percentage(uint32_t count, uint32_t total)
{
    // The product is formed in 64 bits because a count of 50,000,000 times 100 is 5,000,000,000,
    // which would wrap in 32. The division truncates, so 2 of 3 reads 66. total must not be 0; the
    // statistics read checks this before it calls.
    const uint64_t value = static_cast<uint64_t>(count) * 100u / total;
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

}  // namespace

AVSyncListenEndpoint::AVSyncListenEndpoint() : m_dwRebufferTickcount(GetTickCount()) {}

CmResult AVSyncListenEndpoint::Register(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType)
{
    // This also fails on an endpoint without a node, even for node id 0, so SetNodeID has to come
    // before the first registration.
    if (!HasNodeID(nodeId)) return CM_ERROR_FAILURE;
    // Registration changes nothing else: mode, thresholds, status, refines and statistics stay.
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) {
        m_dwAudioSourceID = sourceId;
        m_bIsAudioRegisted = 1;
        // The next audio report must store its tick even if it repeats the timestamp left by an
        // earlier registration. With the flag still set, the audio clock would run on from the old
        // tick.
        m_bHasAudioUpdated = 0;
        TV_LOG_THIS(1, "AVSyncListenEndpoint::Register",
                    "nodeID:" << nodeId << ", sourceID:" << sourceId << ", AV_SYNC_MEDIA_TYPE_AUDIO");
        return CM_OK;
    }
    if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) {
        m_dwVideoSourceID = sourceId;
        m_bIsVideoRegisted = 1;
        TV_LOG_THIS(1, "AVSyncListenEndpoint::Register",
                    "nodeID:" << nodeId << ", sourceID:" << sourceId << ", AV_SYNC_MEDIA_TYPE_VIDEO");
        return CM_OK;
    }
    return CM_ERROR_FAILURE;
}

CmResult AVSyncListenEndpoint::UnRegister(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType)
{
    if (!HasNodeID(nodeId)) return CM_ERROR_FAILURE;
    // Only the current source id can unregister. If audio source 7 has replaced source 5, a late
    // call for 5 falls through to the failure and leaves 7 registered. SetTimestamp replaces the
    // id too, so the last reported source counts as the current one.
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO && sourceId == m_dwAudioSourceID) {
        m_dwAudioSourceID = 0;
        m_dwAudioTimestamp = 0;
        m_dwAudioUpdateTickcount = 0;
        m_bIsAudioRegisted = 0;
        m_bHasAudioUpdated = 0;
        TV_LOG_THIS(1, "AVSyncListenEndpoint::UnRegister",
                    "nodeID:" << nodeId << ", sourceID:" << sourceId << ", AV_SYNC_MEDIA_TYPE_AUDIO");
        return CM_OK;
    }
    if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO && sourceId == m_dwVideoSourceID) {
        m_dwVideoSourceID = 0;
        m_dwVideoTimestamp = 0;
        m_dwVideoUpdateTickcount = 0;
        m_bIsVideoRegisted = 0;
        TV_LOG_THIS(1, "AVSyncListenEndpoint::UnRegister",
                    "nodeID:" << nodeId << ", sourceID:" << sourceId << ", AV_SYNC_MEDIA_TYPE_VIDEO");
        // The play counts end with the video stream; unregistering audio leaves them as they are.
        m_Statistics = AVSyncStatistics{};
        return CM_OK;
    }
    return CM_ERROR_FAILURE;
}

CmResult AVSyncListenEndpoint::SetTimestamp(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType,
                                            uint32_t timestamp)
{
    if (!HasNodeID(nodeId)) return CM_ERROR_FAILURE;
    const uint32_t now = GetTickCount();
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) {
        // The id follows the reported stream without a registration check. A report alone does not
        // set the registered flag, so it does not make the endpoint count as in use.
        m_dwAudioSourceID = sourceId;
        // The trace comes before the store so that both differences are taken against the previous
        // report. They are unsigned: a step back from 1000 to 990 prints 4294967286.
        if (AVSyncTraceAt(kAVSyncTraceFrame)) {
            TV_LOG_THIS(1, "AVSyncListenEndpoint::SetTimestamp",
                        "nodeID:" << nodeId << ", m_dwAudioSourceID:" << sourceId
                                  << " m_dwAudioTimestamp:" << m_dwAudioTimestamp
                                  << "  m_dwAudioUpdateTickcount:" << m_dwAudioUpdateTickcount
                                  << "  timestamp diff:" << timestamp - m_dwAudioTimestamp
                                  << ", tickcount diff:" << now - m_dwAudioUpdateTickcount);
        }
        // A repeated timestamp keeps the tick of its first arrival: the audio clock runs on
        // from there, and a stalled stream shows up as an old update tick.
        if (timestamp != m_dwAudioTimestamp || m_bHasAudioUpdated == 0) {
            m_dwAudioTimestamp = timestamp;
            m_dwAudioUpdateTickcount = now;
            // Marks that a real timestamp is held. Without the flag, a first timestamp of 0 would
            // equal the cleared field, be taken for a repeat and never get its arrival tick.
            m_bHasAudioUpdated = 1;
        }
        return CM_OK;
    }
    if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) {
        m_dwVideoTimestamp = timestamp;
        m_dwVideoSourceID = sourceId;
        // Unlike audio, a repeated video timestamp also renews the tick, so this is the time of
        // the last report, not of the last change.
        m_dwVideoUpdateTickcount = now;
        return CM_OK;
    }
    return CM_ERROR_FAILURE;
}

uint32_t AVSyncListenEndpoint::GetTimestamp(uint32_t nodeId, uint32_t mediaType) const
{
    if (!HasNodeID(nodeId)) return 0;
    // The cast keeps the sum modulo 2^32, and a negative refine still subtracts: -40 becomes
    // 4294967256, and 1000 plus that wraps to 960.
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) return m_dwAudioTimestamp + static_cast<uint32_t>(m_nAudioRefine);
    if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) return m_dwVideoTimestamp + static_cast<uint32_t>(m_nVideoRefine);
    return 0;
}

uint32_t AVSyncListenEndpoint::GetSourceID(uint32_t mediaType) const
{
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) return m_dwAudioSourceID;
    if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) return m_dwVideoSourceID;
    return 0;
}

CmResult AVSyncListenEndpoint::SetAVSyncThreshold(uint32_t nodeId, int32_t early, int32_t later, int32_t abnormal)
{
    if (!HasNodeID(nodeId)) return CM_ERROR_FAILURE;
    // All three values are checked before the first is stored, so a refused call leaves the old
    // set whole. The sign test must precede the casts, which would turn -1 into 4294967295. At
    // least one media type has to be registered.
    if (early < 0 || later < 0 || abnormal < 0 || !IsInUse()) return CM_ERROR_FAILURE;
    m_dwVideoEarly_Threshold = static_cast<uint32_t>(early);
    m_dwVideoLater_Threshold = static_cast<uint32_t>(later);
    m_dwVideoAbnormal_Threshold = static_cast<uint32_t>(abnormal);
    TV_LOG_THIS(1, "AVSyncListenEndpoint::SetAVSyncThreshold",
                "VideoEarly_Threshold : " << early << ", VideoLater_Threshold:" << later
                                          << ", Video_abnormal_Threshold:" << abnormal);
    return CM_OK;
}

CmResult AVSyncListenEndpoint::SetAVSyncAudioBufferStatus(uint32_t nodeId, uint32_t status)
{
    if (!HasNodeID(nodeId) || m_bIsAudioRegisted == 0) return CM_ERROR_FAILURE;
    switch (status) {
    case AV_SYNC_AUDIO_BUFFER_PLAY:
        // Going back to play leaves the rebuffer tick alone, so it still tells when the last
        // rebuffering was reported.
        m_nAudioBufferStatus = status;
        return CM_OK;
    case Rebuf_NoDATA:
    case Rebuffer_WithData:
        m_nAudioBufferStatus = status;
        // Each rebuffer report restarts this tick, also a repeated one or a change between the two
        // rebuffer states.
        m_dwRebufferTickcount = GetTickCount();
        return CM_OK;
    default:
        TV_LOG_THIS(1, "AVSyncListenEndpoint::SetAVSyncAudioBufferStatus", "unknown status:" << status);
        return CM_ERROR_FAILURE;
    }
}

CmResult AVSyncListenEndpoint::SetOption(uint32_t option, void* value, size_t /*size*/)
{
    if (value == nullptr) {
        TV_LOG_THIS(3, "AVSyncListenEndpoint::SetOption", "pOption is NULL");
        return CM_ERROR_FAILURE;
    }
    uint32_t u = 0;
    int32_t i = 0;
    switch (static_cast<int32_t>(option)) {
    case AV_SYNC_OPTION_SYNC_MODE:
        // Copying the bytes puts no alignment demand on the caller's pointer, which a cast and
        // dereference would.
        std::memcpy(&u, value, sizeof(u));
        // The check comes before the store, so a bad mode keeps the current one. A negative value
        // is refused as well, since it reads as a huge unsigned number.
        if (u > AV_SYNC_MODE_NO_SYNC) return CM_ERROR_FAILURE;
        m_AVSyncMode = u;
        return CM_OK;
    case AV_SYNC_OPTION_LISTEN_AUDIO_REFINE:
        std::memcpy(&i, value, sizeof(i));
        // The stored timestamp is not touched, so a new refine already applies to the next read of
        // a timestamp that arrived earlier.
        m_nAudioRefine = i;
        return CM_OK;
    case AV_SYNC_OPTION_LISTEN_VIDEO_REFINE:
        std::memcpy(&i, value, sizeof(i));
        m_nVideoRefine = i;
        return CM_OK;
    case AV_SYNC_OPTION_SMOOTHING:
        std::memcpy(&u, value, sizeof(u));
        m_bSmoothVideo = u;
        return CM_OK;
    case AV_SYNC_OPTION_SMOOTH_THRESHOLD: {
        // The option carries two 16-bit values in memory order, ahead first and later second: an
        // array {20, 30} sets ahead to 20 and later to 30.
        uint16_t pair[2];
        std::memcpy(pair, value, sizeof(pair));
        ulSmoothVideoAheadThreshold = pair[0];
        ulSmoothVideoLaterThreshold = pair[1];
        TV_LOG_THIS(1, "AVSyncListenEndpoint::SetOption",
                    "ulSmoothVideoAheadThreshold:" << pair[0] << ", ulSmoothVideoLaterThreshold: " << pair[1]);
        return CM_OK;
    }
    default:
        return CM_ERROR_FAILURE;
    }
}

CmResult AVSyncListenEndpoint::GetListenAVSyncStatistics(uint32_t nodeId, AVSyncStatistics* out)
{
    *out = AVSyncStatistics{};
    const uint32_t total = m_Statistics.dwTotalPlayOutCount;
    // A period without any playout counts as a failed read with a zeroed record, which also keeps
    // 0 out of the divisions below.
    if (IsInUse() && total != 0 && HasNodeID(nodeId)) {
        out->dwTotalPlayOutCount = total;
        out->dwBufferredCount = m_Statistics.dwBufferredCount;
        out->dwPlayinDurationCount = m_Statistics.dwPlayinDurationCount;
        out->dwPlayDelayedCount = m_Statistics.dwPlayDelayedCount;
        out->dwPercentageBufferred = percentage(m_Statistics.dwBufferredCount, total);
        out->dwPercentageDuration = percentage(m_Statistics.dwPlayinDurationCount, total);
        out->dwPercentageDelayed = percentage(m_Statistics.dwPlayDelayedCount, total);
        // Cleared only after a successful read, so a call with the wrong node id loses no counts.
        // With 200 played and 50 delayed, this read gives 25 percent, and a second one straight
        // after fails because the total is 0 again.
        m_Statistics = AVSyncStatistics{};
        return CM_OK;
    }
    if (AVSyncTraceAt(kAVSyncTraceRegistry)) {
        TV_LOG_THIS(3, "AVSyncListenEndpoint::GetListenAVSyncStatistics",
                    "m_dwNodeID:" << m_dwNodeID << ", nodeID:" << nodeId << ", can be reused:"
                                  << (IsInUse() ? CM_ERROR_FAILURE : 0u) << AVSyncStatisticsText(m_Statistics));
    }
    return CM_ERROR_FAILURE;
}

void AVSyncListenEndpoint::PrintInformation() const
{
    // Timestamps and refines are printed apart; GetTimestamp returns their sum.
    TV_LOG_THIS(1, "AVSyncListenEndpoint::PrintInformation",
                "m_dwNodeID:" << m_dwNodeID << "  m_dwAudioSourceID:" << m_dwAudioSourceID
                              << "  m_dwAudioTimestamp:" << m_dwAudioTimestamp
                              << "  m_nAudioRefine:" << m_nAudioRefine
                              << "  m_dwAudioUpdateTickcount:" << m_dwAudioUpdateTickcount
                              << "  m_bIsAudioRegisted:" << m_bIsAudioRegisted
                              << "  m_dwVideoSourceID:" << m_dwVideoSourceID
                              << "  m_dwVideoTimestamp:" << m_dwVideoTimestamp
                              << "  m_nVideoRefine:" << m_nVideoRefine
                              << "  m_dwVideoUpdateTickcount:" << m_dwVideoUpdateTickcount
                              << "  m_bIsVideoRegisted:" << m_bIsVideoRegisted
                              << "  m_AVSyncMode(0: strict, 1: besteffort, 2: no sync):" << m_AVSyncMode
                              << "  m_dwVideoEarly_Threshold:" << m_dwVideoEarly_Threshold
                              << "  m_dwVideoLater_Threshold:" << m_dwVideoLater_Threshold
                              << "  m_dwVideoAbnormal_Threshold:" << m_dwVideoAbnormal_Threshold);
}

void AVSyncListenEndpoint::Reset()
{
    const uint32_t now = GetTickCount();
    // The video update tick is carried across the reset, whereas unregistering video sets it to 0.
    const uint32_t videoUpdateTick = m_dwVideoUpdateTickcount;
    m_dwNodeID = 0;
    m_bHasNodeID = false;
    m_dwAudioSourceID = 0;
    m_dwAudioTimestamp = 0;
    m_nAudioRefine = 0;
    m_dwAudioUpdateTickcount = 0;
    m_bIsAudioRegisted = 0;
    m_bHasAudioUpdated = 0;
    m_nAudioBufferStatus = AV_SYNC_AUDIO_BUFFER_PLAY;
    m_dwVideoSourceID = 0;
    m_dwVideoTimestamp = 0;
    m_nVideoRefine = 0;
    m_dwVideoUpdateTickcount = videoUpdateTick;
    m_bIsVideoRegisted = 0;
    // Registration keeps mode, thresholds and refines, so they must return to their defaults here,
    // or the next node would inherit the settings of the last one.
    m_AVSyncMode = AV_SYNC_MODE_BEST_EFFORT;
    m_dwVideoEarly_Threshold = kDefaultEarlyThreshold;
    m_dwVideoLater_Threshold = kDefaultLaterThreshold;
    m_dwVideoAbnormal_Threshold = kDefaultAbnormalThreshold;
    m_dwPlayFrameCount = 0;
    m_dwPlayFrameStartTickcount = 0;
    // Both ticks start at the moment of the reset, so time measured from them does not reach back
    // into the previous use.
    m_dwRebufferTickcount = now;
    m_dwLastPlayTickcount = now;
    ulSmoothVideoAheadThreshold = kDefaultSmoothAheadThreshold;
    ulSmoothVideoLaterThreshold = kDefaultSmoothLaterThreshold;
    m_Statistics = AVSyncStatistics{};
    m_bSmoothVideo = 1;
}
