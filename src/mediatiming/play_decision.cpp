// The per-frame play decision of a listen endpoint: play, hold or drop a video frame
// against the node's audio clock.

#include <algorithm>

#include "foundation/session_log.h"
#include "mediatiming/av_sync_trace.h"
#include "mediatiming/listen_endpoint.h"
#include "os/tick_count.h"

namespace {

constexpr const char* kStatus = ", audiostatus(0:Rebuf_NoDATA,1:Play, 2:Rebuffer_WithData ): ";
constexpr const char* kMethod = "AVSyncListenEndpoint::DecidePlay";

constexpr uint32_t kReportWindowFrames = 300;
// With data in the buffer, frames wait this long for the audio to move again.
constexpr uint32_t kRebufferWithDataHoldMs = 4500;
// An audio clock not updated for this long is not trusted.
constexpr uint32_t kAudioStaleMs = 300;
// A short rebuffering without data still plays frames in the window.
constexpr uint32_t kShortRebufferMs = 2000;
// A frame running further ahead of the wall clock than this is a jump, played at once.
constexpr int32_t kPacingJumpMs = 200;
// Video about to wrap while audio already has.
constexpr uint32_t kVideoNearWrap = 0xF0000000;
constexpr uint32_t kAudioWrapped = 0x0FFFFFFF;

}  // namespace

struct AVSyncListenEndpoint::Frame {
    uint32_t v;      // the frame's video timestamp
    uint32_t now;    // tick count of the decision
    uint32_t A;      // audio clock
    uint32_t D;      // v - A
    uint32_t age;    // time since the audio timestamp last changed
    uint32_t diff;   // v - last video timestamp
    uint32_t tdiff;  // time since the last play
    int32_t e;       // diff - tdiff: how far the frame runs ahead of the wall clock
};

void AVSyncListenEndpoint::RecordPlay(const Frame& frame, bool late)
{
    m_dwVideoTimestamp = frame.v;
    ++m_dwPlayFrameCount;
    ++m_Statistics.dwTotalPlayOutCount;
    if (!late) ++m_Statistics.dwPlayinDurationCount;
    m_dwLastPlayTickcount = frame.now;
}

// Keeps frames from being shown faster than their timestamps advance.
uint32_t AVSyncListenEndpoint::Pace(const Frame& frame, bool late)
{
    const bool hold = m_bSmoothVideo != 0 && static_cast<int32_t>(ulSmoothVideoAheadThreshold) < frame.e &&
                      frame.e <= kPacingJumpMs;
    if (hold) return AV_SYNC_DECISION_REBUFFER;
    RecordPlay(frame, late);
    return AV_SYNC_DECISION_PLAY;
}

uint32_t AVSyncListenEndpoint::DecidePlay(uint32_t mediaType, uint32_t videoTimestamp)
{
    if (mediaType != AV_SYNC_MEDIA_TYPE_VIDEO) return AV_SYNC_DECISION_PLAY;
    const bool verbose = AVSyncTraceAt(kAVSyncTraceFrame);

    Frame f{};
    f.v = videoTimestamp;
    f.now = GetTickCount();

    // Report window.
    if (m_dwPlayFrameCount == 0) m_dwPlayFrameStartTickcount = f.now;
    if (m_dwPlayFrameCount == kReportWindowFrames) {
        const uint32_t elapsed = f.now - m_dwPlayFrameStartTickcount;
        m_dwPlayFrameStartTickcount = f.now;
        TV_LOG_THIS(1, kMethod,
                    "nodeID:" << m_dwNodeID << " Playout 300 frames need" << elapsed << "ms, fps"
                              << 300.0 / ((static_cast<double>(elapsed) + 1) / 1000.0));
        m_dwPlayFrameCount = 0;
    }
    m_dwVideoUpdateTickcount = f.now;

    f.age = f.now - m_dwAudioUpdateTickcount;
    f.A = m_dwAudioTimestamp + static_cast<uint32_t>(m_nAudioRefine) + f.age;
    f.D = f.v - f.A;
    f.diff = f.v - m_dwVideoTimestamp;
    f.tdiff = f.now - m_dwLastPlayTickcount;
    f.e = static_cast<int32_t>(f.diff - f.tdiff);

    // Audio rebuffering with data: hold until the audio has stood still too long.
    if (m_nAudioBufferStatus == Rebuffer_WithData) {
        if (f.age <= kRebufferWithDataHoldMs) return AV_SYNC_DECISION_REBUFFER;
        const uint32_t answer = Pace(f, false);
        if (verbose) {
            TV_LOG_THIS(1, kMethod,
                        "nodeID:" << m_dwNodeID << " audio rebuffer, playout  result(1:play, 2: rebuffer) :" << answer
                                  << kStatus << m_nAudioBufferStatus << "video timestamp:" << f.v
                                  << "m_dwAudioTimestamp:" << f.A << ", diff: " << f.diff
                                  << " ,ticketCountDiff:" << f.tdiff << ", audio doesn't update " << f.age
                                  << ", ms");
        }
        return answer;
    }

    // Nothing to synchronise with: pace the video on its own.
    if (m_AVSyncMode == AV_SYNC_MODE_NO_SYNC || m_bHasAudioUpdated == 0) {
        const uint32_t answer = Pace(f, false);
        if (verbose) {
            TV_LOG_THIS(1, kMethod,
                        "nodeID:" << m_dwNodeID << " result(1:play, 2: rebuffer) :" << answer
                                  << " audio doesn't updated m_bHasAudioUpdated:" << m_bHasAudioUpdated
                                  << "video timestamp:" << f.v << "m_dwAudioTimestamp:" << m_dwAudioTimestamp
                                  << ", diff: " << f.diff << ", ticketCountDiff:" << f.tdiff);
        }
        return answer;
    }

    uint32_t answer;
    if ((f.v > kVideoNearWrap && m_dwAudioTimestamp < kAudioWrapped) || f.age >= kAudioStaleMs) {
        // A clock that stopped, or wrapped before the video did, is not trusted.
        answer = Pace(f, false);
        if (verbose) {
            TV_LOG_THIS(1, kMethod,
                        "nodeID:" << m_dwNodeID
                                  << " audio timestamp deosn't update after 300ms,playout  result(1:play, 2: "
                                     "rebuffer) :"
                                  << answer << kStatus << m_nAudioBufferStatus << "video timestamp:" << f.v
                                  << "m_dwAudioTimestamp:" << f.A << " V-A:" << f.D << ", diff: " << f.diff
                                  << " , ticketCountDiff:" << f.tdiff << ", diff - ticketCountDiff:" << f.e);
        }
    } else {
        answer = DecideAgainstAudio(f);
    }

    if (verbose) {
        TV_LOG_THIS(1, kMethod,
                    "get nodeID:" << m_dwNodeID << AVSyncStatisticsText(m_Statistics)
                                  << ", current frame play status:" << answer);
    }
    return answer;
}

uint32_t AVSyncListenEndpoint::DecideAgainstAudio(const Frame& f)
{
    const bool verbose = AVSyncTraceAt(kAVSyncTraceFrame);
    const uint32_t early = m_dwVideoEarly_Threshold;
    const uint32_t later = m_dwVideoLater_Threshold;
    const uint32_t abnormal = m_dwVideoAbnormal_Threshold;
    const uint32_t sinceRebuffer = f.now - m_dwRebufferTickcount;
    const bool shortRebuffer = m_nAudioBufferStatus == Rebuf_NoDATA && sinceRebuffer <= kShortRebufferMs;

    // The window's edges A + threshold are unsigned sums. When the audio clock lies within
    // a threshold of 2^32 a sum wraps and the plain comparison would call an in-sync frame
    // far ahead (or a frame just past the wrap late); there the frame is placed by its
    // signed distance from A instead. Everywhere else the unsigned comparisons hold, the
    // lower edge's wrap near 0 included (handled in the late branch).
    const bool nearWrap = f.A > UINT32_MAX - std::max(early, abnormal);
    const int64_t distance = static_cast<int32_t>(f.D);
    auto atOrAhead = [&](uint32_t threshold) {
        return nearWrap ? distance >= static_cast<int64_t>(threshold) : f.v >= f.A + threshold;
    };
    const bool inWindow = nearWrap ? distance >= -static_cast<int64_t>(later) : f.v >= f.A - later;

    if (atOrAhead(abnormal)) {
        const uint32_t answer = Pace(f, false);
        if (verbose) {
            TV_LOG_THIS(1, kMethod,
                        "nodeID:" << m_dwNodeID << ",  Video Abnormal Threshold:" << abnormal
                                  << " Too ahead video,playout  result(1:play, 2: rebuffer) :" << answer << kStatus
                                  << m_nAudioBufferStatus << "video timestamp:" << f.v << "m_dwAudioTimestamp:" << f.A
                                  << " V-A:" << f.D << ", diff: " << f.diff << " , ticketCountDiff:" << f.tdiff);
        }
        return answer;
    }

    if (atOrAhead(early)) {
        const uint32_t answer = shortRebuffer ? Pace(f, false) : AV_SYNC_DECISION_REBUFFER;
        if (answer == AV_SYNC_DECISION_REBUFFER) {
            ++m_Statistics.dwBufferredCount;
            if (verbose) {
                TV_LOG_THIS(1, kMethod,
                            "nodeID:" << m_dwNodeID << "  video ahead , buffer it,audiostatus(0:Rebuf_NoDATA,1:Play, "
                                                       "2:Rebuffer_WithData ): "
                                      << m_nAudioBufferStatus << "  video timestamp:" << f.v
                                      << " audio timestamp: " << f.A << " V-A:" << f.D << "ms"
                                      << ", this frame is ahead of rebuffertimestamp:" << sinceRebuffer);
            }
        } else if (verbose) {
            TV_LOG_THIS(1, kMethod,
                        "nodeID:" << m_dwNodeID
                                  << "  video ahead , play it,audiostatus(0:Rebuf_NoDATA,1:Play, 2:Rebuffer_WithData ): "
                                  << m_nAudioBufferStatus << "  video timestamp:" << f.v << " audio timestamp: " << f.A
                                  << " V-A:" << f.D << "ms");
        }
        return answer;
    }

    if (inWindow) {
        if (shortRebuffer) {
            RecordPlay(f, false);
            TV_LOG_THIS(1, kMethod,
                        "nodeID:" << m_dwNodeID
                                  << "  in duration but play it,audiostatus(0:Rebuf_NoDATA,1:Play, 2:Rebuffer_WithData ): "
                                  << m_nAudioBufferStatus << " video timestamp:" << f.v << " audio timestamp: " << f.A
                                  << " V-A:" << f.D << "ms"
                                  << ", this frame is ahead of rebuffertimestamp:" << sinceRebuffer);
            return AV_SYNC_DECISION_PLAY;
        }
        if (m_nAudioBufferStatus == Rebuf_NoDATA) {
            if (verbose) {
                TV_LOG_THIS(1, kMethod,
                            "nodeID:" << m_dwNodeID
                                      << "  in duration but buffer it,audiostatus(0:Rebuf_NoDATA,1:Play, "
                                         "2:Rebuffer_WithData ): "
                                      << m_nAudioBufferStatus << " video timestamp:" << f.v
                                      << " audio timestamp: " << f.A << " V-A:" << f.D << "ms");
            }
            return AV_SYNC_DECISION_REBUFFER;
        }
        RecordPlay(f, false);
        if (verbose) {
            TV_LOG_THIS(1, kMethod,
                        "nodeID:" << m_dwNodeID
                                  << "  in duration, play it , audiostatus(0:Rebuf_NoDATA,1:Play, 2:Rebuffer_WithData ):"
                                  << m_nAudioBufferStatus << " video timestamp:" << f.v << " audio timestamp: " << f.A
                                  << " V-A:" << f.D << "ms");
        }
        return AV_SYNC_DECISION_PLAY;
    }

    // Late.
    ++m_Statistics.dwPlayDelayedCount;
    if (!nearWrap && f.A < later) {
        // The window's lower edge wrapped below 0: a clock still in its first milliseconds.
        // Hold a frame behind it, show one at or just ahead of it.
        if (f.D <= early) {
            RecordPlay(f, true);
            if (verbose) {
                TV_LOG_THIS(1, kMethod,
                            "nodeID" << m_dwNodeID
                                     << " video later, play it,audiostatus(0:Rebuf_NoDATA,1:Play, 2:Rebuffer_WithData ): "
                                     << m_nAudioBufferStatus << ", video timestamp:" << f.v
                                     << " audio timestamp: " << f.A << " V-A:" << f.D << "ms");
            }
            return AV_SYNC_DECISION_PLAY;
        }
        if (verbose) {
            TV_LOG_THIS(1, kMethod,
                        "nodeID:" << m_dwNodeID << "  buffer it, video timestamp:" << f.v
                                  << " audio timestamp: " << f.A);
        }
        return AV_SYNC_DECISION_REBUFFER;
    }
    if (m_AVSyncMode == AV_SYNC_MODE_STRICT) return AV_SYNC_DECISION_DROP;
    RecordPlay(f, true);
    if (verbose) {
        TV_LOG_THIS(1, kMethod,
                    "nodeID:" << m_dwNodeID << "  video later, playout  result(1:play, 2: rebuffer) :"
                              << AV_SYNC_DECISION_PLAY << kStatus << m_nAudioBufferStatus << "video timestamp:" << f.v
                              << "m_dwAudioTimestamp:" << f.A << " ,  two video diff: " << f.diff
                              << " , two decide play ticketCountDiff:" << f.tdiff << " ,V-A: " << f.D << "ms");
    }
    return AV_SYNC_DECISION_PLAY;
}
