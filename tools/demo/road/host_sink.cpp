/*
 * Appends every callback as an event to one list and, when the caller gives it text, adds a
 * timeline line under the session's label. The callbacks all end in Record, while the road polls
 * the results through Events, Find and the counters. The event list and the SDP answer are read
 * and written under m_mutex; the ids and the data count are atomics outside it. Events are only
 * ever appended, so an index the road has kept still points at the same event later.
 */
#include "road/host_sink.h"

#include <cstdlib>
#include <cstring>

#include "road/codes.h"

namespace demo {

HostSink::HostSink(std::string aLabel, Timeline& aTimeline) : m_label(std::move(aLabel)), m_timeline(aTimeline) {}

HostSink::~HostSink() = default;

std::vector<SinkEvent> HostSink::Events()
{
    // The caller gets a copy, so it can walk the events without the lock while callbacks go on
    // adding. Two calls in a row may differ in length.
    std::lock_guard lock(m_mutex);
    return m_events;
}

int HostSink::Find(const std::string& aName, uint32_t aCode, size_t aFrom)
{
    std::lock_guard lock(m_mutex);
    // A code of 0 matches any code, so a search cannot ask for a result of 0 or for UDP, which is
    // reported as kind 0. Road::StepSession and CheckPath compare the codes from Events themselves
    // for that reason. A start index past the end gives -1.
    for (size_t i = aFrom; i < m_events.size(); ++i)
        if (m_events[i].name == aName && (aCode == 0 || m_events[i].code == aCode)) return static_cast<int>(i);
    return -1;
}

std::string HostSink::SdpAnswer()
{
    std::lock_guard lock(m_mutex);
    return m_sdpAnswer;
}

void HostSink::Record(const std::string& aName, uint32_t aCode, uint32_t aReason, uint32_t aValue,
                      const std::string& aText)
{
    {
        // The lock covers the append only and is released before the timeline is called, so a slow
        // line does not hold up readers of the events. The thread id stored is that of the caller,
        // so Record has to run on the callback's own thread.
        std::lock_guard lock(m_mutex);
        m_events.push_back({aName, aCode, aReason, aValue, std::this_thread::get_id(), m_timeline.ElapsedMs()});
    }
    // An empty text means the event is recorded without a line.
    if (!aText.empty()) m_timeline.Add(m_label, aText);
}

int HostSink::GetUserInfo(char** info, uint32_t* length)
{
    // Each session of the host names itself, as each user of a real host would.
    const std::string text = "torvel-demo host " + m_label;
    // Recorded before the pointers are checked, so a call that fails below still leaves its event.
    Record("GetUserInfo", 0, 0, 0, "GetUserInfo: the user's information handed over");
    if (!info || !length) return 1;
    // The session frees it with the C runtime.
    *info = static_cast<char*>(std::malloc(text.size() + 1));
    if (!*info) return 1;
    // The copy includes the terminating zero but the reported length does not: for the label
    // "t4/plain" the text has 25 characters, so 26 bytes are allocated and copied and the length
    // is 25.
    std::memcpy(*info, text.c_str(), text.size() + 1);
    *length = static_cast<uint32_t>(text.size());
    return 0;
}

void HostSink::OnSessionJoin(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t userId, uint32_t)
{
    // The ids are stored before the event is recorded, so whoever sees the join in the list reads
    // the new ids. A failed join leaves the earlier ones in place.
    if (result == 0) {
        m_sessionId = sessionId;
        m_userId = userId;
    }
    Record("OnSessionJoin", result, reason, sessionId,
           "OnSessionJoin " + JoinResultText(result) + ", reason " + ReasonText(reason) +
               (result == 0 ? ", session " + std::to_string(sessionId) + ", user " + std::to_string(userId) : ""));
}

void HostSink::OnSessionLeave(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t)
{
    // The ids are not cleared on a leave: the road's checks after the end still use SessionId to
    // pick this session's entries from the conference's record.
    Record("OnSessionLeave", result, reason, sessionId,
           "OnSessionLeave " + LeaveResultText(result) + ", reason " + ReasonText(reason));
}

void HostSink::OnRosterChanged(uint8_t kind, CMmRosterInfo*, uint32_t count)
{
    Record("OnRosterChanged", kind, 0, count, "OnRosterChanged kind " + std::to_string(kind));
}

void HostSink::OnChannelJoinConfirm(uint32_t result, CMmSID)
{
    Record("OnChannelJoinConfirm", result, 0, 0, "OnChannelJoinConfirm " + ReasonText(result));
}

void HostSink::OnChannelLeaveNotify(uint32_t, uint32_t) { Record("OnChannelLeaveNotify", 0, 0, 0, "OnChannelLeaveNotify"); }

void HostSink::OnChannelChanged(uint8_t kind, CMmSID, CMmChannelInfo*, uint32_t count)
{
    Record("OnChannelChanged", kind, 0, count, "OnChannelChanged kind " + std::to_string(kind));
}

void HostSink::OnChannelSubscribe(CMmSID, uint32_t value)
{
    Record("OnChannelSubscribe", value, 0, 0, "OnChannelSubscribe");
}

void HostSink::OnReceiveCommand(CMmSID, uint32_t length, const char*)
{
    Record("OnReceiveCommand", 0, 0, length, "OnReceiveCommand, " + std::to_string(length) + " bytes");
}

// Data comes often: counted, not printed line by line (the progress line shows it).
void HostSink::OnReceiveData(CMmSID, uint8_t, uint8_t, uint16_t, uint32_t length, uint8_t*)
{
    // The data, video, RTCP and RTP callbacks share this counter. It counts callbacks, not bytes,
    // because the road compares it with the number of units sent.
    ++m_received;
    Record("OnReceiveData", 0, 0, length, "");
}

void HostSink::OnReceiveVideoData(CMmSID, CMmSID, uint8_t, uint8_t, uint16_t, uint32_t length, uint8_t*, uint32_t)
{
    ++m_received;
    Record("OnReceiveVideoData", 0, 0, length, "");
}

void HostSink::OnReceiveRTCPData(uint16_t length, uint8_t*, uint8_t flowType)
{
    ++m_received;
    Record("OnReceiveRTCPData", flowType, 0, length, "");
}

void HostSink::OnReceiveReserved() { Record("OnReceiveReserved", 0, 0, 0, "OnReceiveReserved"); }

void HostSink::OnSessionStatus(uint32_t, uint32_t code)
{
    Record("OnSessionStatus", code, 0, 0, "OnSessionStatus " + StatusText(code));
}

void HostSink::OnNotifyReserved() { Record("OnNotifyReserved", 0, 0, 0, "OnNotifyReserved"); }

// The record carries the media key: only its arrival is shown.
void HostSink::OnMcsEncryptInfo(MmSessionEncryptInfoEx*)
{
    Record("OnMcsEncryptInfo", 0, 0, 0, "OnMcsEncryptInfo: media encryption set up");
}

void HostSink::OnNotifyDataTransptType(uint8_t type, bool isGoProxy, bool isProxyConnected)
{
    Record("OnNotifyDataTransptType", type, 0, 0,
           // The connector sets its go-proxy flag for every stream candidate, and the
           // proxy-connected flag when such a candidate connects: no HTTP proxy is meant.
           "OnNotifyDataTransptType " + TransportTypeText(type) + (isGoProxy ? ", isGoProxy" : "") +
               (isProxyConnected ? ", isProxyConnected" : ""));
}

void HostSink::OnNotifyDataTransptConnected(uint32_t value, bool failover)
{
    Record("OnNotifyDataTransptConnected", value, 0, failover, "OnNotifyDataTransptConnected");
}

void HostSink::OnNotifyDataTransptReconnect()
{
    // Road::StepSession searches for this name to write off the units that were on the way, so the
    // string must match there.
    Record("OnNotifyDataTransptReconnect", 0, 0, 0, "OnNotifyDataTransptReconnect: a data transport reconnects");
}

void HostSink::OnMCSInfo(MmMCSInfo* info)
{
    // The address is read by its length and needs no terminating zero. With a null info the line
    // ends in "MCS :0".
    const std::string address = info && info->m_pszAddr ? std::string(info->m_pszAddr, info->m_dwAddrLen) : "";
    Record("OnMCSInfo", 0, 0, info ? info->m_wPort : 0,
           "OnMCSInfo: MCS " + address + ":" + std::to_string(info ? info->m_wPort : 0));
}

// The MCC address may be a whole URL with its query: only the fact is shown.
void HostSink::OnMCCInfo(MmMCCInfo* info)
{
    Record("OnMCCInfo", 0, 0, info ? info->m_wPort : 0, "OnMCCInfo: MCC request under way");
}

void HostSink::OnRebuildResult(CMmSID, int result)
{
    // A negative result wraps when stored as a code: -1 becomes 4294967295.
    Record("OnRebuildResult", static_cast<uint32_t>(result), 0, 0,
           "OnRebuildResult " + ReasonText(static_cast<uint32_t>(result)));
}

void HostSink::OnSendDataNew(uint32_t flowType) { Record("OnSendDataNew", flowType, 0, 0, ""); }

void HostSink::OnDataConnInfo(const MmStConnInfo& info, uint32_t flowType)
{
    Record("OnDataConnInfo", flowType, 0, info.m_wPort,
           "OnDataConnInfo flow " + std::to_string(flowType) + ", peer port " + std::to_string(info.m_wPort));
}

// The answer holds the ICE password: kept for the road, never printed.
void HostSink::OnSDPAnswer(const char* sdp)
{
    {
        // This scope must close before Record, which takes the same mutex; std::mutex is not
        // recursive. Storing the answer first also means that it can be read once its event is
        // seen.
        std::lock_guard lock(m_mutex);
        // A null pointer is kept as an empty string, and a later answer replaces the earlier one.
        m_sdpAnswer = sdp ? sdp : "";
    }
    Record("OnSDPAnswer", 0, 0, 0, "OnSDPAnswer: the SDP answer arrived");
}

void HostSink::OnReceiveRTPData(uint16_t length, uint8_t*, uint8_t flowType)
{
    ++m_received;
    Record("OnReceiveRTPData", flowType, 0, length, "");
}

void HostSink::OnSecurityCertification(int bMCC, CCmString)
{
    Record("OnSecurityCertification", static_cast<uint32_t>(bMCC), 0, 0,
           std::string("OnSecurityCertification: the ") + (bMCC ? "MCC" : "MCS") + " certificate needs the host's decision");
}

void HostSink::OnConnStatus(CCmString status)
{
    // Only the length of the status is kept and shown, not its text.
    Record("OnConnStatus", 0, 0, 0, "OnConnStatus: the connection timeline (" + std::to_string(status.length()) + " bytes)");
}

}  // namespace demo
