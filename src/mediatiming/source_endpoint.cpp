/*
 * Joins a node's audio and video senders: registering one tells the other that a peer is there,
 * timestamps from either feed a common clock that both read back with their own offset, and
 * SetSourceInfo hands a message from one medium's sink to the other's. The node id is the gate: an
 * operation that takes one fails, or reads 0, until SetNodeID has been called with the same id.
 * The media type alone selects the slot; the source id is stored and logged but not compared.
 * Sinks are called synchronously through raw pointers, so a sink must stay alive until UnRegister
 * or Reset drops it.
 */
#include "mediatiming/source_endpoint.h"

#include <cstring>
#include <new>

#include "foundation/session_log.h"
#include "mediatiming/av_sync_trace.h"
#include "os/tick_count.h"

namespace {

// Gives the log one pointer type for sinks and the active-id pair, so that the address is printed,
// null included.
const void* ptr(const void* p) { return p; }

}  // namespace

// Fills the slot of one medium, replacing the sink and id it held without telling the earlier
// sink. Notices go out only once both media are present: if audio registers first, its call sends
// nothing and the later video call sends both. A null sink is accepted; the medium then counts as
// registered and its notices are skipped.
CmResult AVSyncSourceEndpoint::Register(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType,
                                        IAVSyncSourceSink* sink)
{
    if (!HasNodeID(nodeId)) {
        TV_LOG_THIS(3, "AVSyncSourceEndpoint::Register",
                    "nodeID:" << m_dwNodeID << ", m_dwNodeID != nodeID m_dwNodeID:" << m_dwNodeID
                              << " , nodeID:" << nodeId << ", sessionType:" << mediaType
                              << ", pSink:" << ptr(sink));
        return CM_ERROR_FAILURE;
    }
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) {
        m_dwAudioSourceID = sourceId;
        m_pAudioSourceSink = sink;
        // The slot is complete before a sink runs, so a sink that calls back in already sees this
        // registration.
        m_bIsAudioRegisted = 1;
        TV_LOG_THIS(1, "AVSyncSourceEndpoint::Register",
                    "nodeID:" << nodeId << ", sourceID:" << sourceId << ", m_pAudioSourceSink:" << ptr(sink)
                              << ", AV_SYNC_MEDIA_TYPE_AUDIO" << ", m_bIsVideoRegisted:" << m_bIsVideoRegisted
                              << ", m_pVideoSourceSink:" << ptr(m_pVideoSourceSink)
                              << ", m_pNotifyActiveID:" << ptr(m_pNotifyActiveID.get()));
        uint32_t present = 1;
        // The flag is tested before each call: if the audio sink unregisters video while handling
        // the first notice, the other two are skipped. The notice points at a local, so a sink
        // must not keep the pointer.
        if (m_bIsVideoRegisted) CallAudioSink(AV_SYNC_INFO_VIDEO_PEER, &present);
        // Hands over the pair a video source may have left through SetSourceInfo before audio
        // arrived. If none was stored the sink gets null data.
        if (m_bIsVideoRegisted) CallAudioSink(AV_SYNC_INFO_NOTIFY_ACTIVE_ID, m_pNotifyActiveID.get());
        if (m_bIsVideoRegisted) CallVideoSink(AV_SYNC_INFO_AUDIO_PEER, &present);
        return CM_OK;
    }
    if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) {
        m_dwVideoSourceID = sourceId;
        m_pVideoSourceSink = sink;
        m_bIsVideoRegisted = 1;
        TV_LOG_THIS(1, "AVSyncSourceEndpoint::Register",
                    "nodeID:" << nodeId << ", sourceID:" << sourceId << ", m_pVideoSourceSink:" << ptr(sink)
                              << ", AV_SYNC_MEDIA_TYPE_VIDEO" << ", m_bIsAudioRegisted:" << m_bIsAudioRegisted
                              << ", m_pAudioSourceSink:" << ptr(m_pAudioSourceSink)
                              << ", m_pNotifyActiveID:" << ptr(m_pNotifyActiveID.get()));
        uint32_t present = 1;
        // The newcomer is told first here too, then its peer. The active-id pair is not sent on
        // this path, as it travels from video to audio.
        if (m_bIsAudioRegisted) CallVideoSink(AV_SYNC_INFO_AUDIO_PEER, &present);
        if (m_bIsAudioRegisted) CallAudioSink(AV_SYNC_INFO_VIDEO_PEER, &present);
        return CM_OK;
    }
    return CM_ERROR_FAILURE;
}

// No size is passed on, so the sink must know the layout from infoType: a uint32_t for the peer
// notice, an AVSyncNotifyActiveID or null for the active id.
void AVSyncSourceEndpoint::CallAudioSink(uint32_t infoType, void* data)
{
    if (m_pAudioSourceSink == nullptr) return;
    m_pAudioSourceSink->OnAVSyncSourceInfo(AV_SYNC_FROM_ENDPOINT, AV_SYNC_MEDIA_TYPE_AUDIO, infoType, data, 0);
}

void AVSyncSourceEndpoint::CallVideoSink(uint32_t infoType, void* data)
{
    if (m_pVideoSourceSink == nullptr) return;
    m_pVideoSourceSink->OnAVSyncSourceInfo(AV_SYNC_FROM_ENDPOINT, AV_SYNC_MEDIA_TYPE_VIDEO, infoType, data, 0);
}

// Clears one medium's slot and tells the other that its peer has gone. It returns CM_OK even if
// the medium was not registered. The base clock, the refinements and the active-id pair are kept,
// so a medium that registers again continues on the same clock.
CmResult AVSyncSourceEndpoint::UnRegister(uint32_t nodeId, uint32_t sourceId, uint32_t mediaType)
{
    TV_LOG_THIS(1, "AVSyncSourceEndpoint::UnRegister",
                "nodeID:" << nodeId << ", sourceID:" << sourceId << ",sessionType:" << mediaType);
    if (!HasNodeID(nodeId)) return CM_ERROR_FAILURE;
    // The source id is only logged: a source that lost track of its id can still leave.
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) {
        m_dwAudioSourceID = 0;
        m_dwAudioTimestamp = 0;
        // Dropped before the peer hears of it: a video sink that answers the notice with
        // SetSourceInfo gets a failure instead of reaching the departing audio sink.
        m_pAudioSourceSink = nullptr;
        m_bIsAudioRegisted = 0;
        TV_LOG_THIS(1, "AVSyncSourceEndpoint::UnRegister",
                    "nodeID:" << nodeId << ", sourceID:" << sourceId << ", AV_SYNC_MEDIA_TYPE_AUDIO"
                              << ", m_bIsVideoRegisted:" << m_bIsVideoRegisted
                              << ", m_pVideoSourceSink:" << ptr(m_pVideoSourceSink));
        uint32_t present = 0;
        if (m_bIsVideoRegisted) CallVideoSink(AV_SYNC_INFO_AUDIO_PEER, &present);
        return CM_OK;
    }
    if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) {
        m_dwVideoSourceID = 0;
        m_dwVideoTimestamp = 0;
        m_pVideoSourceSink = nullptr;
        m_bIsVideoRegisted = 0;
        TV_LOG_THIS(1, "AVSyncSourceEndpoint::UnRegister",
                    "nodeID:" << nodeId << ", sourceID:" << sourceId << ", AV_SYNC_MEDIA_TYPE_VIDEO"
                              << ", m_bIsAudioRegisted:" << m_bIsAudioRegisted
                              << ", m_pAudioSourceSink:" << ptr(m_pAudioSourceSink));
        uint32_t present = 0;
        if (m_bIsAudioRegisted) CallAudioSink(AV_SYNC_INFO_VIDEO_PEER, &present);
        return CM_OK;
    }
    return CM_ERROR_FAILURE;
}

// Anchors the shared clock by storing a timestamp with the tick at which it was set. An unknown
// media type returns before the base is touched, so it cannot disturb the clock.
CmResult AVSyncSourceEndpoint::SetTimestamp(uint32_t nodeId, uint32_t /*sourceId*/, uint32_t mediaType,
                                            uint32_t timestamp)
{
    if (!HasNodeID(nodeId)) return CM_ERROR_FAILURE;
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) {
        m_dwAudioTimestamp = timestamp;
    } else if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) {
        m_dwVideoTimestamp = timestamp;
    } else {
        return CM_ERROR_FAILURE;
    }
    // One base for both media: whichever set it last defines the clock of both.
    m_dwBaseTimetamp = timestamp;
    // This must be the tick source GetTimestamp reads, since only the difference between the two
    // ticks has a meaning.
    m_dwBaseTickcont = timeGetTime();
    return CM_OK;
}

// Reads the clock as the base timestamp plus the milliseconds since it was set plus the medium's
// refinement: base 1000 set at tick 50000, read at tick 50040 with refinement -10, gives 1030.
// Before the first SetTimestamp both bases are 0 and the reading follows the raw tick count. A
// foreign node or unknown type yields 0.
uint32_t AVSyncSourceEndpoint::GetTimestamp(uint32_t nodeId, uint32_t /*sourceId*/, uint32_t mediaType)
{
    if (!HasNodeID(nodeId)) {
        TV_LOG_THIS(3, "AVSyncSourceEndpoint::GetTimestamp", "nodeID" << nodeId << " m_dwNodeID:" << m_dwNodeID);
        return 0;
    }
    int32_t refine = 0;
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) {
        refine = m_nAudioRefine;
    } else if (mediaType == AV_SYNC_MEDIA_TYPE_VIDEO) {
        refine = m_nVideoRefine;
    } else {
        TV_LOG_THIS(3, "AVSyncSourceEndpoint::GetTimestamp", "unknow type:" << mediaType);
        return 0;
    }
    // Modular u32 arithmetic throughout; the fold through x * 90 keeps the reading in the
    // range a 90 kHz RTP clock can carry in 32 bits.
    const uint32_t x = timeGetTime() + (m_dwBaseTimetamp - m_dwBaseTickcont) + static_cast<uint32_t>(refine);
    // Values up to 47721858 come through unchanged. At 47721859 the product is 2^32 + 14, which
    // wraps to 14 and divides to 0, so the reading restarts from 0 there.
    uint32_t t = static_cast<uint32_t>(x * 90u) / 90u;
    if (mediaType == AV_SYNC_MEDIA_TYPE_AUDIO) return t;
    // Two consecutive video readings never carry the same timestamp.
    if (t == m_dwPreviousTimestamp) {
        ++t;
        if (AVSyncTraceAt(kAVSyncTraceFrame)) {
            TV_LOG_THIS(3, "AVSyncSourceEndpoint::GetTimestamp",
                        "m_dwPreviousTimestamp:" << m_dwPreviousTimestamp << ", uTimestamp:" << t);
        }
    }
    // The value handed out, after any step, is what the next video reading is compared with: two
    // readings at 500 give 500, then 501. Audio returned earlier and leaves this field alone.
    m_dwPreviousTimestamp = t;
    return t;
}

// Passes data and length unchanged to the other medium's sink. CM_OK says that a sink was called,
// not what it did with the message.
CmResult AVSyncSourceEndpoint::SetSourceInfo(uint32_t nodeId, uint32_t /*sourceId*/, uint32_t from, uint32_t to,
                                             uint32_t infoType, void* data, size_t length)
{
    if (!HasNodeID(nodeId)) return CM_ERROR_FAILURE;
    // The notify-active pair is two u32; a length that is given must cover them.
    if (infoType == AV_SYNC_INFO_NOTIFY_ACTIVE_ID && data != nullptr && length != 0 &&
        length < sizeof(AVSyncNotifyActiveID)) {
        TV_LOG_THIS(3, "AVSyncSourceEndpoint::SetSourceInfo",
                    "too short notify active id, length:" << length << ", from:" << from);
        return CM_ERROR_FAILURE;
    }
    if (from == AV_SYNC_MEDIA_TYPE_VIDEO) {
        if (to != AV_SYNC_MEDIA_TYPE_AUDIO) {
            TV_LOG_THIS(3, "AVSyncSourceEndpoint::SetSourceInfo", "rong toSessionType:" << to << " From is" << from);
            return CM_ERROR_FAILURE;
        }
        // The pair is stored before the sink is looked up, so it is kept for a later audio
        // registration even when this call fails for want of an audio sink.
        if (infoType == AV_SYNC_INFO_NOTIFY_ACTIVE_ID && data != nullptr) {
            AVSyncNotifyActiveID pair;
            // Copying bytes puts no alignment demand on data. A length of 0 passes the check
            // above, so data must span a whole pair then too.
            std::memcpy(&pair, data, sizeof(pair));
            // Overwriting in place keeps the pointer that Register gave the audio sink valid.
            if (m_pNotifyActiveID) {
                *m_pNotifyActiveID = pair;
            } else {
                // Running out of memory becomes a return code here, not an exception.
                m_pNotifyActiveID.reset(new (std::nothrow) AVSyncNotifyActiveID(pair));
                if (!m_pNotifyActiveID) {
                    TV_LOG_THIS(3, "AVSyncSourceEndpoint::SetSourceInfo", "Can't create m_pNotifyActiveID!");
                    return CM_ERROR_FAILURE;
                }
                TV_LOG_THIS(1, "AVSyncSourceEndpoint::SetSourceInfo",
                            "video set m_pNotifyActiveID dwNodeID:" << pair.dwNodeID
                                                                    << ",dwSourceID: " << pair.dwSourceID);
            }
        }
        if (m_pAudioSourceSink == nullptr) return CM_ERROR_FAILURE;
        m_pAudioSourceSink->OnAVSyncSourceInfo(AV_SYNC_MEDIA_TYPE_VIDEO, AV_SYNC_MEDIA_TYPE_AUDIO, infoType, data,
                                               length);
        return CM_OK;
    }
    // Nothing is stored in this direction: a message sent while video has no sink is lost.
    if (from == AV_SYNC_MEDIA_TYPE_AUDIO) {
        if (to != AV_SYNC_MEDIA_TYPE_VIDEO) return CM_ERROR_FAILURE;
        if (m_pVideoSourceSink == nullptr) {
            TV_LOG_THIS(3, "AVSyncSourceEndpoint::SetSourceInfo", "m_pVideoSourceSink:" << ptr(m_pVideoSourceSink));
            return CM_ERROR_FAILURE;
        }
        m_pVideoSourceSink->OnAVSyncSourceInfo(AV_SYNC_MEDIA_TYPE_AUDIO, AV_SYNC_MEDIA_TYPE_VIDEO, infoType, data,
                                               length);
        return CM_OK;
    }
    TV_LOG_THIS(3, "AVSyncSourceEndpoint::SetSourceInfo", "unknow type:" << from);
    return CM_ERROR_FAILURE;
}

// Sets the signed offset, in milliseconds, that GetTimestamp adds for one medium from its next
// reading on. The size is not consulted, so value must point at four readable bytes; they need not
// be aligned.
CmResult AVSyncSourceEndpoint::SetOption(uint32_t option, void* value, size_t /*size*/)
{
    if (value == nullptr) {
        TV_LOG_THIS(3, "AVSyncSourceEndpoint::SetOption", "pOption is null");
        return CM_ERROR_FAILURE;
    }
    int32_t refine = 0;
    if (option == static_cast<uint32_t>(AV_SYNC_OPTION_SOURCE_AUDIO_REFINE)) {
        std::memcpy(&refine, value, sizeof(refine));
        m_nAudioRefine = refine;
        return CM_OK;
    }
    if (option == static_cast<uint32_t>(AV_SYNC_OPTION_SOURCE_VIDEO_REFINE)) {
        std::memcpy(&refine, value, sizeof(refine));
        m_nVideoRefine = refine;
        return CM_OK;
    }
    return CM_ERROR_FAILURE;
}

// Whether a node id was assigned is not printed, so m_dwNodeID:0 can mean node 0 or no node.
void AVSyncSourceEndpoint::PrintInformation() const
{
    TV_LOG_THIS(1, "AVSyncSourceEndpoint::PrintInformation",
                "m_dwNodeID:" << m_dwNodeID << "  m_pAudioSourceSink:" << ptr(m_pAudioSourceSink)
                              << "  m_pVideoSourceSink:" << ptr(m_pVideoSourceSink)
                              << "  m_dwAudioSourceID:" << m_dwAudioSourceID
                              << "  m_dwAudioTimestamp:" << m_dwAudioTimestamp
                              << "  m_nAudioRefine:" << m_nAudioRefine
                              << "  m_bIsAudioRegisted:" << m_bIsAudioRegisted
                              << "  m_dwVideoSourceID:" << m_dwVideoSourceID
                              << "  m_dwVideoTimestamp:" << m_dwVideoTimestamp
                              << "  m_nVideoRefine:" << m_nVideoRefine
                              << "  m_bIsVideoRegisted:" << m_bIsVideoRegisted
                              << "  m_dwBaseTimetamp:" << m_dwBaseTimetamp
                              << "  m_dwBaseTickcont:" << m_dwBaseTickcont);
}

// Returns the endpoint to its newly constructed state, ready for another node, without notifying
// the sinks. Calls that take a node id fail until SetNodeID runs again.
void AVSyncSourceEndpoint::Reset()
{
    m_dwNodeID = 0;
    m_bHasNodeID = false;
    m_pAudioSourceSink = nullptr;
    m_dwAudioSourceID = 0;
    m_dwAudioTimestamp = 0;
    m_nAudioRefine = 0;
    m_bIsAudioRegisted = 0;
    m_pVideoSourceSink = nullptr;
    m_dwVideoSourceID = 0;
    m_dwVideoTimestamp = 0;
    m_nVideoRefine = 0;
    m_bIsVideoRegisted = 0;
    // Frees the pair, which ends the life of the pointer the audio sink was given.
    m_pNotifyActiveID.reset();
    m_dwBaseTimetamp = 0;
    m_dwBaseTickcont = 0;
    m_dwPreviousTimestamp = 0;
}
