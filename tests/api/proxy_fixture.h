/*
 * Drives the thread proxy between two recorders and lets tests compare what went in with what came
 * out. CreateSplit asks the library for a session, the library gets its manager from the maker set
 * in SetUp, and that FakeManager makes a FakeSession which journals the calls the proxy passes
 * down. Callbacks travel the other way, from the session's sink through the proxy to HostSink,
 * which has a journal of its own. Work hops between threads, so a test calls Settle before it
 * reads a journal. TearDown destroys what is left and checks that no manager, session count or
 * late call remains.
 */
#pragma once

// A split session without a server: a fake session that records every call it gets (and
// on which thread), a fake manager in the library's place, and a host sink that records
// every callback. The test thread is the main thread and pumps it with MmVqHeartBeat.

#include <gtest/gtest.h>
#include <torvel/client_session.h>
#include <torvel/session_api.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/session_exports.h"
#include "api/session_managers.h"
#include "api/session_thread_proxy.h"
#include "dorn/event.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "foundation/channel_info.h"
#include "foundation/session_log.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/roster_info.h"
#include "support/log_capture.h"
#include "vq/thread_manager.h"

namespace proxytest {

using _NEWCS_::CMmSessionThreadProxy;

inline ACmThread* Thread(int type)
{
    return CCmThreadManager::Instance()->GetThread(type);
}

// Which of the proxy's threads the caller runs on.
inline std::string ThreadTag()
{
    // Null is ruled out before the comparisons; otherwise a thread type that has no thread would
    // compare equal to an unknown caller. Where two types share one thread, the first match names
    // it.
    ACmThread* current = dorn::CurrentThread();
    if (!current) return "other";
    if (current == Thread(CCmThreadManager::TT_MAIN)) return "main";
    if (current == Thread(CMmSessionThreadProxy::kTaskThreadType)) return "task";
    if (current == Thread(CMmSessionThreadProxy::kForwardThreadType)) return "forward";
    if (current == Thread(CMmSessionThreadProxy::kSendThreadType)) return "send";
    return "other";
}

// Builds the text that tests compare, so Line("LeaveSession", 1, 2) gives "LeaveSession(1, 2)".
// Arguments go through operator<<, which prints a uint8_t as a character; callers therefore wrap
// such values in unsigned(). A bool prints as 0 or 1.
template <class... Args>
std::string Line(const char* name, const Args&... args)
{
    std::ostringstream line;
    line << name << '(';
    // Empty for the first argument and ", " from then on. With no arguments the fold expands to
    // nothing and leaves the variable unused, hence the attribute.
    [[maybe_unused]] const char* separator = "";
    ((line << separator << args, separator = ", "), ...);
    line << ')';
    return line.str();
}

// Two lowercase digits a byte, high half first: the bytes 0x0a 0xff give "0aff". Null data gives
// an empty string whatever the length says.
inline std::string Hex(const void* data, uint32_t length)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; data && i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Thread-safe list of "line@thread".
class Journal {
public:
    void Add(const std::string& line)
    {
        std::lock_guard lock(m_mutex);
        // The tag is worked out here, on the calling thread, so Add has to be called directly from
        // the method being recorded. An entry looks like "LeaveSession(0, 0)@task".
        m_lines.push_back(line + "@" + ThreadTag());
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    size_t Count(const std::string& part) const
    {
        size_t n = 0;
        // Works on the copy from Lines, which takes the lock itself; holding the mutex here as
        // well would deadlock, as it is not recursive. A line counts once however often the part
        // occurs in it, and the part may include the thread, such as "Stop()@task".
        for (const auto& line : Lines()) n += line.find(part) != std::string::npos;
        return n;
    }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The session behind the proxy. Calls after its removal are counted, not run.
class FakeSession : public IMmClientSession {
public:
    FakeSession(uint8_t type, IMmClientSessionSink* sink, Journal& journal)
        : m_cType(type), m_pSink(sink), m_journal(journal)
    {
    }

    using IMmClientSession::SendData;

    // Buffers are recorded by content, not by address, so a proxy that passes on a stale or
    // shortened copy shows up in the journal.
    int JoinSession(char* addr, uint16_t port, uint8_t enc, uint8_t* ticket, uint32_t ticketLen, uint8_t* reserved,
                    uint32_t reservedLen, uint8_t* random, uint32_t randomLen, uint32_t a, uint32_t b,
                    uint64_t confId) override
    {
        return Rec(Line("JoinSession", addr, port, unsigned(enc), Hex(ticket, ticketLen), ticketLen,
                        Hex(reserved, reservedLen), Hex(random, randomLen), a, b, confId));
    }
    int JoinBoSession(char* addr, uint16_t port, uint8_t enc, uint8_t* ticket, uint32_t ticketLen, uint8_t* reserved,
                      uint32_t reservedLen, uint32_t boHost, uint16_t boSeq, uint8_t* random, uint32_t randomLen,
                      uint32_t a, uint32_t b, uint64_t confId) override
    {
        return Rec(Line("JoinBoSession", addr, port, unsigned(enc), Hex(ticket, ticketLen), Hex(reserved, reservedLen),
                        boHost, boSeq, Hex(random, randomLen), a, b, confId));
    }
    int SendJoinRequestToMcs() override { return Rec(Line("SendJoinRequestToMcs")); }
    int LeaveSession(uint32_t a, uint32_t b) override { return Rec(Line("LeaveSession", a, b)); }
    int JoinChannel(uint32_t a, uint32_t b, uint32_t c) override { return Rec(Line("JoinChannel", a, b, c)); }
    int LeaveChannel(uint32_t a, uint32_t b, uint32_t c) override { return Rec(Line("LeaveChannel", a, b, c)); }
    // Reads the top-level block of the chain, and returns whatever the test has put in
    // m_blockResult, 0 unless changed.
    int SendData(CCmMessageBlock& block, uint8_t flowType, bool rtcp) override
    {
        return Rec(Line("SendData(block)", Hex(block.GetTopLevelReadPtr(), block.GetTopLevelLength()),
                        unsigned(flowType), rtcp),
                   m_blockResult);
    }
    int SendData(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t seq, uint32_t length,
                 uint8_t* data, uint16_t flags, uint16_t extra) override
    {
        // NextSendResult is evaluated before Rec runs, so the counter moves on even for a call
        // that Rec then rejects with -1. SendDataNew draws from the same counter.
        return Rec(Line("SendData", uint32_t(sid), unsigned(tag), unsigned(flowType), unsigned(kind), seq,
                        Hex(data, length), flags, extra),
                   NextSendResult());
    }
    int SendDataNew(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t seq, uint32_t length,
                    uint8_t* data, uint16_t flags, uint16_t extra, uint32_t ext) override
    {
        return Rec(Line("SendDataNew", uint32_t(sid), unsigned(tag), unsigned(flowType), unsigned(kind), seq,
                        Hex(data, length), flags, extra, ext),
                   NextSendResult());
    }
    int SendReserved() override { return Rec(Line("SendReserved")); }
    int SendCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value) override
    {
        return Rec(Line("SendCommand", uint32_t(target), unsigned(kind), Hex(data, length), value));
    }
    int SetQosParam(const MmQosControlPara& para, const CMmSID& sid) override
    {
        return Rec(Line("SetQosParam", para.m_dwValues[0], para.m_dwValues[3], uint32_t(sid)));
    }
    int ClearQosParam(uint32_t kind, const CMmSID& sid) override
    {
        return Rec(Line("ClearQosParam", kind, uint32_t(sid)));
    }
    int SetQosOption(uint32_t option, uint32_t kind, void* value, uint32_t length) override
    {
        return Rec(Line("SetQosOption", option, kind, Hex(value, length)));
    }
    int SendPlayCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value) override
    {
        return Rec(Line("SendPlayCommand", uint32_t(target), unsigned(kind), Hex(data, length), value));
    }
    int ChangeRole(uint32_t a, uint32_t b) override { return Rec(Line("ChangeRole", a, b)); }
    int SetOpt(uint32_t option, void* value) override;
    int GetOpt(uint32_t option, void**) override { return Rec(Line("GetOpt", option)); }
    // Neither this nor GetServerVer is journaled or checked for removal, so queries leave no trace
    // in the expected lines.
    int GetSplited() override { return 0; }
    int RebuildDataTpt(MmRebuildRequest request) override
    {
        return Rec(Line("RebuildDataTpt", request.m_dwUserId, request.m_dwFlowType));
    }
    void Stop() override { Rec(Line("Stop")); }
    void SetServerType(int32_t type) override { Rec(Line("SetServerType", type)); }
    uint32_t GetServerVer() override { return m_dwServerVer.load(); }
    int SendSDPOffer(const char* sdp) override { return Rec(Line("SendSDPOffer", sdp)); }
    int SendClientInfo(const char* text) override { return Rec(Line("SendClientInfo", text)); }
    int SetLocationQALPool(char* text, uint32_t length) override
    {
        // The length bounds the text, so it need not end in a null character.
        return Rec(Line("SetLocationQALPool", std::string(text, length)));
    }
    int SetViewonly(bool viewonly) override { return Rec(Line("SetViewonly", viewonly)); }

    // Session thread: a callback into the proxy.
    IMmClientSessionSink* Sink() const { return m_pSink; }

    // AddSess compares this to decide whether the manager already holds a session of the type.
    const uint8_t m_cType;
    // Set by FakeManager::Bury and read in Rec; atomic because calls can arrive on a different
    // thread from the removal.
    std::atomic<bool> m_bRemoved{false};
    std::atomic<uint32_t> m_dwServerVer{0};
    std::atomic<int> m_blockResult{0};
    // The posted sends return 1, 2, 3, ... in turn.
    std::atomic<int> m_sendCounter{0};

private:
    int NextSendResult() { return ++m_sendCounter; }
    int Rec(const std::string& line, int result = 0);

    IMmClientSessionSink* m_pSink;
    Journal& m_journal;
};

// Counts calls on removed sessions: none may come.
inline std::atomic<int> g_callsAfterRemoval{0};

inline int FakeSession::Rec(const std::string& line, int result)
{
    // The object is still alive in the graveyard, so a late call can be counted here instead of
    // touching freed memory. TearDown expects the count to be 0.
    if (m_bRemoved.load()) {
        ++g_callsAfterRemoval;
        return -1;
    }
    m_journal.Add(line);
    return result;
}

inline int FakeSession::SetOpt(uint32_t option, void* value)
{
    // This option's value is a structure with text members, so its fields are written out; raw
    // bytes of such an object would not compare between runs.
    if (option == 25) {
        auto* info = static_cast<CMmReserveInfo*>(value);
        return Rec(Line("SetOpt", option, info->m_dwTokenTag, info->m_dwSecondValue, info->m_strFirstText,
                        info->m_strSecondText));
    }
    // The bytes the proxy copied: it states no length, so the option says how many.
    const int32_t length = _NEWCS_::GetOptValLen(option, value);
    // A zero or negative length is recorded as no bytes. Cast directly, -1 would become 4294967295
    // and Hex would run far past the value.
    return Rec(Line("SetOpt", option, Hex(value, uint32_t(length > 0 ? length : 0))));
}

// Stands in for the library's manager. Removed sessions are kept until the test ends so
// that a late call is counted rather than undefined.
class FakeManager : public torvel::api::ISessionManager {
public:
    // Belongs to the fixture, not to a manager, so that the journal and the buried sessions
    // outlast the managers the library makes and drops. The mutex covers graveyard and live; the
    // journal has its own.
    struct Shared {
        Journal journal;
        std::mutex mutex;
        std::vector<std::unique_ptr<FakeSession>> graveyard;
        // Plain pointers to sessions not yet buried. Bury takes a session out of here as it hands
        // ownership to the graveyard.
        std::vector<FakeSession*> live;
        // Managers existing now, raised in the constructor and lowered in the destructor;
        // managersMade only goes up, so the two together show whether a manager was replaced.
        std::atomic<int> managers{0};
        std::atomic<int> managersMade{0};
        // With either this or makeNone set, Add returns and leaves the caller's session pointer as
        // it was.
        bool refuseAll = false;
        bool makeNone = false;
    };

    explicit FakeManager(Shared& shared) : m_shared(shared)
    {
        ++m_shared.managers;
        ++m_shared.managersMade;
    }
    // Sessions nobody removed are buried as well, so calls that reach them after the manager has
    // gone are counted too.
    ~FakeManager() override
    {
        --m_shared.managers;
        std::lock_guard lock(m_shared.mutex);
        for (FakeSession* session : m_sessions) Bury(session);
    }

    // Holds at most one session of a type when used alone: a repeated type returns without writing
    // to the caller's pointer. AddSession has no such check.
    void AddSess(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session) override
    {
        for (FakeSession* held : m_sessions)
            if (held->m_cType == type) return;
        Add(type, sink, session);
    }
    void AddSession(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session) override
    {
        Add(type, sink, session);
    }
    // Leaves before removing. The other way round, the LeaveSession call would hit a buried
    // session, and also a pointer that RemoveSession has set to null.
    void RemoveSess(IMmClientSession** session) override
    {
        (*session)->LeaveSession(0, 0);
        RemoveSession(session);
    }
    // Matches by address. A session this manager does not hold is left alone and the caller's
    // pointer keeps its value, whereas a successful removal sets it to null.
    void RemoveSession(IMmClientSession** session) override
    {
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (*it != *session) continue;
            std::lock_guard lock(m_shared.mutex);
            Bury(*it);
            m_sessions.erase(it);
            *session = nullptr;
            // The erase has invalidated the iterator, so the loop must not go on.
            return;
        }
    }
    uint32_t GetSessionCount() const override { return uint32_t(m_sessions.size()); }

private:
    void Add(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session)
    {
        if (m_shared.refuseAll || m_shared.makeNone) return;
        auto* made = new FakeSession(type, sink, m_shared.journal);
        m_sessions.push_back(made);
        {
            // The lock is for the shared list alone; m_sessions belongs to this manager and is
            // changed without it.
            std::lock_guard lock(m_shared.mutex);
            m_shared.live.push_back(made);
        }
        *session = made;
    }
    // Under m_shared.mutex.
    void Bury(FakeSession* session)
    {
        // Marked first, so that by the time the session leaves the live list its calls are already
        // rejected. The caller must hold the mutex, since both lists change here.
        session->m_bRemoved = true;
        std::erase(m_shared.live, session);
        m_shared.graveyard.emplace_back(session);
    }

    Shared& m_shared;
    // Raw pointers that the manager never deletes; each session is freed through the graveyard's
    // unique_ptr after Bury.
    std::vector<FakeSession*> m_sessions;
};

// The host: records every callback; refuses (counts) any after it has poisoned itself.
class HostSink : public IMmClientSessionSink {
public:
    Journal m_journal;
    // Set by a test at the point after which no callback may come. Later callbacks are still
    // journaled, but they also raise m_afterPoison.
    std::atomic<bool> m_bPoisoned{false};
    std::atomic<int> m_afterPoison{0};
    // Optional hooks, run inside the callback on whichever thread delivers it. Without this one
    // GetUserInfo returns 7, a value a test can recognise.
    std::function<int()> m_onGetUserInfo;
    std::function<void(uint32_t)> m_onStatus;

    int GetUserInfo(char**, uint32_t*) override
    {
        Rec(Line("GetUserInfo"));
        return m_onGetUserInfo ? m_onGetUserInfo() : 7;
    }
    void OnSessionJoin(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) override
    {
        Rec(Line("OnSessionJoin", a, b, c, d, e));
    }
    void OnSessionLeave(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override
    {
        Rec(Line("OnSessionLeave", a, b, c, d));
    }
    void OnRosterChanged(uint8_t kind, CMmRosterInfo* list, uint32_t count) override;
    void OnChannelJoinConfirm(uint32_t a, CMmSID b) override { Rec(Line("OnChannelJoinConfirm", a, uint32_t(b))); }
    void OnChannelLeaveNotify(uint32_t a, uint32_t b) override { Rec(Line("OnChannelLeaveNotify", a, b)); }
    void OnChannelChanged(uint8_t kind, CMmSID sessionId, CMmChannelInfo* list, uint32_t count) override;
    void OnChannelSubscribe(CMmSID a, uint32_t b) override { Rec(Line("OnChannelSubscribe", uint32_t(a), b)); }
    void OnReceiveCommand(CMmSID sid, uint32_t length, const char* text) override
    {
        Rec(Line("OnReceiveCommand", uint32_t(sid), length, Hex(text, length)));
    }
    void OnReceiveData(CMmSID sid, uint8_t tag, uint8_t kind, uint16_t seq, uint32_t length, uint8_t* data) override
    {
        Rec(Line("OnReceiveData", uint32_t(sid), unsigned(tag), unsigned(kind), seq, Hex(data, length)));
    }
    void OnReceiveVideoData(CMmSID sid, CMmSID source, uint8_t tag, uint8_t kind, uint16_t seq, uint32_t length,
                            uint8_t* data, uint32_t extra) override
    {
        Rec(Line("OnReceiveVideoData", uint32_t(sid), uint32_t(source), unsigned(tag), unsigned(kind), seq,
                 Hex(data, length), extra));
    }
    void OnReceiveRTCPData(uint16_t length, uint8_t* data, uint8_t flowType) override
    {
        Rec(Line("OnReceiveRTCPData", Hex(data, length), unsigned(flowType)));
    }
    void OnReceiveReserved() override { Rec(Line("OnReceiveReserved")); }
    void OnSessionStatus(uint32_t a, uint32_t code) override
    {
        // With a hook set the callback skips the journal, and Rec with it, so the poison check is
        // repeated here. The hook gets the code alone, not the first argument.
        if (m_onStatus) {
            if (m_bPoisoned) ++m_afterPoison;
            m_onStatus(code);
            return;
        }
        Rec(Line("OnSessionStatus", a, code));
    }
    void OnNotifyReserved() override { Rec(Line("OnNotifyReserved")); }
    void OnMcsEncryptInfo(MmSessionEncryptInfoEx* info) override
    {
        // Just a few fields are recorded, as in several callbacks below, so a test that cares
        // about another field has to add it to the line.
        Rec(Line("OnMcsEncryptInfo", info->m_nKeyVersion, info->m_strRandom, info->m_strIV, info->m_dwSixthValue));
    }
    void OnPerfRept(const StPerfRept* r) override { Rec(Line("OnPerfRept", r->m_wFirst, r->m_wSecond)); }
    void OnBandwidthAdjust(StRecvStatus* s) override
    {
        Rec(Line("OnBandwidthAdjust", s->m_dwValue, s->m_wValues[5], unsigned(s->m_byValue)));
    }
    void OnSendData() override { Rec(Line("OnSendData")); }
    void OnDataPathSwitched(uint8_t p) override { Rec(Line("OnDataPathSwitched", unsigned(p))); }
    void OnNotifyDataTransptType(uint8_t type, bool a, bool b) override
    {
        Rec(Line("OnNotifyDataTransptType", unsigned(type), a, b));
    }
    void OnNotifyDataTransptConnected(uint32_t v, bool f) override { Rec(Line("OnNotifyDataTransptConnected", v, f)); }
    void OnNotifyDataTransptReconnect() override { Rec(Line("OnNotifyDataTransptReconnect")); }
    void OnMCSInfo(MmMCSInfo* info) override
    {
        // Streaming a null char pointer is undefined behaviour, so a missing address is written as
        // "(null)".
        Rec(Line("OnMCSInfo", info->m_pszAddr ? info->m_pszAddr : "(null)", info->m_dwAddrLen, info->m_wPort));
    }
    void OnMCCInfo(MmMCCInfo* info) override
    {
        Rec(Line("OnMCCInfo", info->m_pszAddr ? info->m_pszAddr : "(null)", info->m_dwAddrLen, info->m_wPort));
    }
    void OnDownLinkStatus(uint32_t a, uint32_t b) override { Rec(Line("OnDownLinkStatus", a, b)); }
    void OnUplinkNetFeedBack(const UpLinkNetFeedBackInfo& i) override
    {
        Rec(Line("OnUplinkNetFeedBack", i.m_dwValues[0], i.m_dwValues[3]));
    }
    void OnRebuildResult(CMmSID user, int result) override { Rec(Line("OnRebuildResult", uint32_t(user), result)); }
    void OnDownlinkStatusRept(const MmDownLinkNetStatusForSvc& s, uint8_t kind, uint32_t value) override
    {
        Rec(Line("OnDownlinkStatusRept", s.m_dwValues[0], s.m_dwV1Values[1], unsigned(kind), value));
    }
    void OnDownLinkStatusEx(uint32_t a, uint32_t b, uint32_t c) override { Rec(Line("OnDownLinkStatusEx", a, b, c)); }
    void OnSendDataNew(uint32_t f) override { Rec(Line("OnSendDataNew", f)); }
    void OnSendDataVRX(uint32_t v) override { Rec(Line("OnSendDataVRX", v)); }
    void OnDataConnInfo(const MmStConnInfo& info, uint32_t f) override
    {
        Rec(Line("OnDataConnInfo", info.m_wPort, info.m_strAddr, f));
    }
    void OnSDPAnswer(const char* sdp) override { Rec(Line("OnSDPAnswer", sdp)); }
    void OnReceiveRTPData(uint16_t length, uint8_t* data, uint8_t flowType) override
    {
        Rec(Line("OnReceiveRTPData", Hex(data, length), unsigned(flowType)));
    }
    void OnSecurityCertification(int bMCC, CCmString key) override
    {
        // A key longer than 64 is replaced by its size to keep the line short: one of 100
        // characters is recorded as 100, one of 64 in full.
        Rec(Line("OnSecurityCertification", bMCC, key.size() > 64 ? std::to_string(key.size()) : key));
    }
    void OnClientPubAddrInfo(MmSessionClientPubAddrInfo* info) override
    {
        Rec(Line("OnClientPubAddrInfo", info->m_pAddr, info->m_dwAddrLen, info->m_wPort));
    }
    void OnConnStatus(CCmString status) override { Rec(Line("OnConnStatus", status)); }

    void Rec(const std::string& line)
    {
        if (m_bPoisoned) ++m_afterPoison;
        m_journal.Add(line);
    }
};

// Reads the list during the call and flattens it to name/CSI pairs, as in "ann/5|bob/6". With a
// count of 0 the pointer is not touched and the line ends in an empty last argument.
inline void HostSink::OnRosterChanged(uint8_t kind, CMmRosterInfo* list, uint32_t count)
{
    std::string entries;
    for (uint32_t i = 0; i < count; ++i)
        entries += (i ? "|" : "") + list[i].GetUserNameA() + "/" + std::to_string(list[i].GetMediaCSI());
    Rec(Line("OnRosterChanged", unsigned(kind), count, entries));
}

// Same scheme with three parts to an entry: id, description and traffic type, so
// "7/audio/2|8/video/3" for two channels.
inline void HostSink::OnChannelChanged(uint8_t kind, CMmSID sessionId, CMmChannelInfo* list, uint32_t count)
{
    std::string entries;
    for (uint32_t i = 0; i < count; ++i)
        entries += (i ? "|" : "") + std::to_string(uint32_t(list[i].GetChannalId())) + "/" + list[i].GetDescription() +
                   "/" + std::to_string(unsigned(list[i].GetTrafficType()));
    Rec(Line("OnChannelChanged", unsigned(kind), uint32_t(sessionId), count, entries));
}

// The test thread is the main thread; the library's manager is the fake one.
class ProxyTest : public ::testing::Test {
protected:
    // The maker has to be in place before the first create call, since that is when the library
    // may ask for a manager. It captures this fixture, so TearDown must take it out again.
    void SetUp() override
    {
        CCmThreadManager::Instance()->BindMainThread();
        torvel::api::SetSessionManagerMaker([this] { return new FakeManager(m_shared); });
        g_callsAfterRemoval = 0;
        m_log.Clear();
    }
    void TearDown() override
    {
        // Slots that are already null are skipped, so a test may destroy its own sessions first.
        for (auto& [session, type] : m_live) {
            if (*session) {
                EXPECT_EQ(MMDestroyClientSession(type, session), 0);
            }
        }
        // Destroying leaves work queued on the session threads; the checks below would read
        // half-finished state without this.
        Settle();
        EXPECT_EQ(CMmSessionThreadProxy::s_pSessManager, nullptr);
        EXPECT_EQ(g_dwCreateCount.load(), 0u);
        EXPECT_EQ(g_callsAfterRemoval.load(), 0);
        // The maker refers to this fixture's m_shared and would dangle in the next test.
        torvel::api::SetSessionManagerMaker(nullptr);
        torvel::api::SetThreadProxyMaker(nullptr);
    }

    // A split session of the type for the host sink; the session is made once this returns.
    IMmClientSession* CreateSplit(uint8_t type, IMmClientSessionSink* sink = nullptr)
    {
        // The slot is allocated on its own so that its address stays valid when the vector grows;
        // m_live keeps that address and the create call writes through it.
        m_sessions.push_back(std::make_unique<IMmClientSession*>(nullptr));
        IMmClientSession** slot = m_sessions.back().get();
        EXPECT_EQ(MMCreateClientSession(type, sink ? sink : &m_host, slot, 1), 0);
        m_live.emplace_back(slot, type);
        // The fake session is made on the task thread, after the create call has returned; waiting
        // here lets SessionOf find it straight away.
        Drain(CMmSessionThreadProxy::kTaskThreadType);
        return *slot;
    }
    // Finds the address that MMDestroyClientSession needs. Passing null would match the first slot
    // already emptied, so give it a live session.
    IMmClientSession** Slot(IMmClientSession* session)
    {
        for (auto& [slot, type] : m_live)
            if (*slot == session) return slot;
        return nullptr;
    }
    FakeSession* SessionOf(IMmClientSession* proxy)
    {
        // Both casts are unchecked: the argument must be a thread proxy and the session behind it
        // must come from FakeManager. The result is null while the proxy has no session.
        return static_cast<FakeSession*>(static_cast<CMmSessionThreadProxy*>(proxy)->m_pSess.load());
    }

    // Every event queued on the thread before this call has run when it returns.
    static void Drain(int type)
    {
        ACmThread* thread = Thread(type);
        // SendEvent waits until the event has run, so a thread must not send to itself; a missing
        // or stopped thread has nothing to wait for.
        if (!thread || thread->IsStopped() || thread->IsCurrent()) return;
        thread->GetEventQueue()->SendEvent(new dorn::FunctionEvent([] {}));
    }
    // Session thread, then forward thread, then the main thread's queue: everything the
    // session started before this call has reached the host.
    static void Settle()
    {
        // Callbacks run by the first heartbeat may post new work to the session threads, which the
        // second round carries through. A chain that bounces back more often needs another Settle.
        for (int round = 0; round < 2; ++round) {
            Drain(CMmSessionThreadProxy::kTaskThreadType);
            Drain(CMmSessionThreadProxy::kSendThreadType);
            Drain(CMmSessionThreadProxy::kForwardThreadType);
            MmVqHeartBeat();
        }
    }
    // Runs fn on the session thread as the session would, and waits for it.
    static void OnSessionThread(std::function<void()> fn)
    {
        // The thread is used without a null check, so a session must have been created first. A
        // failed assertion returns from this helper but does not end the calling test.
        ASSERT_EQ(Thread(CMmSessionThreadProxy::kTaskThreadType)
                      ->GetEventQueue()
                      ->SendEvent(new dorn::FunctionEvent(std::move(fn))),
                  0u);
    }

public:
    // Declared first and so destroyed last of these members: buried sessions are freed here, after
    // the host sink and the slots have gone.
    FakeManager::Shared m_shared;
    HostSink m_host;
    testsupport::FreshLogCapture m_log;
    std::vector<std::unique_ptr<IMmClientSession*>> m_sessions;
    // Points into the slots owned by m_sessions, and pairs each with the type that destroying it
    // requires.
    std::vector<std::pair<IMmClientSession**, uint8_t>> m_live;
};

}  // namespace proxytest
