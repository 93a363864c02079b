/*
 * Pins the behaviour that implementers of the session and sink interfaces inherit. Two minimal
 * classes override the pure methods, and the tests call the remaining ones through base references
 * to see the default results and side effects. Further tests cover how reference counts and host
 * state behave under copying, and the layout and initial values of the records passed across the
 * interface. The static_asserts among them fail the build, not the run.
 */
#include <gtest/gtest.h>
#include <torvel/client_session.h>

#include <cstddef>
#include <type_traits>

#include "dorn/message_block.h"
#include "recording_sink.h"

namespace {

// Cast once to int, the type the methods return, so the table below compares like with like.
constexpr int kFailure = static_cast<int>(CM_ERROR_FAILURE);

// The smallest implementation: only the pure slots, each answering 1.
class BareSession final : public IMmClientSession {
public:
    int JoinSession(char*, uint16_t, uint8_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t,
                    uint32_t, uint32_t, uint64_t) override
    {
        return 1;
    }
    int JoinBoSession(char*, uint16_t, uint8_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint16_t,
                      uint8_t*, uint32_t, uint32_t, uint32_t, uint64_t) override
    {
        return 1;
    }
    int SendJoinRequestToMcs() override { return 1; }
    int LeaveSession(uint32_t, uint32_t) override { return 1; }
    int JoinChannel(uint32_t, uint32_t, uint32_t) override { return 1; }
    int LeaveChannel(uint32_t, uint32_t, uint32_t) override { return 1; }
    using IMmClientSession::SendData;
    int SendData(CMmSID, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*, uint16_t, uint16_t) override
    {
        return 1;
    }
    int SendReserved() override { return 1; }
    int SendCommand(CMmSID, uint8_t, uint32_t, uint8_t*, uint16_t) override { return 1; }
    int SendPlayCommand(CMmSID, uint8_t, uint32_t, uint8_t*, uint16_t) override { return 1; }
    int ChangeRole(uint32_t, uint32_t) override { return 1; }
    int SetOpt(uint32_t, void*) override { return 1; }
    int GetOpt(uint32_t, void**) override { return 1; }
    int GetSplited() override { return 1; }
    int RebuildDataTpt(MmRebuildRequest) override { return 1; }
    // The one pure slot here without a result, so it has nothing to answer.
    void Stop() override {}
};

// Sending, QoS and SDP defaults report failure, while the query and setting defaults return 0. No
// default gives 1, the answer of BareSession's own overrides, so a call that landed in one of
// those would show up as a mismatch.
TEST(SessionInterfaces, DefaultBodiesOfTheSessionInterface)
{
    // Lives on the stack and is never given a reference, because the release that brings a count
    // to zero deletes the object.
    BareSession s;
    IMmClientSession& session = s;
    CCmMessageBlock block(16);
    uint8_t bytes[4] = {1, 2, 3, 4};
    // This and ivLength start at values no default would plausibly write, so a body that sets its
    // output, even to 0, is noticed below.
    uint8_t version = 0x55;
    uint8_t iv[16] = {};
    uint32_t ivLength = 7;
    char text[] = "<1:a>";

    // The slot name is printed on a mismatch, since all rows share one EXPECT line.
    struct Case {
        const char* slot;
        int result;
        int expected;
    };
    // The calls run while the array is being initialised, in the order of the rows, so all of them
    // are done before the first result is checked. GetServerVer needs its cast because braces do
    // not allow a narrowing conversion.
    const Case cases[] = {
        {"SendData(block)", session.SendData(block, 1, false), kFailure},
        {"SendData(length, bytes)", session.SendData(4, bytes, 1, true), kFailure},
        {"SendDataNew", session.SendDataNew(CMmSID(1), 0, 1, 0, 0, 4, bytes, 0, 0, 0), kFailure},
        {"SetQosParam", session.SetQosParam(MmQosControlPara{}, CMmSID(1)), kFailure},
        {"ClearQosParam", session.ClearQosParam(0, CMmSID(1)), kFailure},
        {"SetQosOption", session.SetQosOption(1, 2, bytes, 4), kFailure},
        {"GetTicketVersion", session.GetTicketVersion(bytes, 4, version), 0},
        {"CreateIV", session.CreateIV(bytes, 4, 1, 2, 3, iv, ivLength), 0},
        {"GetServerVer", static_cast<int>(session.GetServerVer()), 0},
        {"SendSDPOffer", session.SendSDPOffer("v=0"), kFailure},
        {"SendClientInfo", session.SendClientInfo("info"), kFailure},
        {"SetFeatureToggle", session.SetFeatureToggle(0xFF), 0},
        {"SetLocationQALPool", session.SetLocationQALPool(text, 5), 0},
        {"SetViewonly", session.SetViewonly(true), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.slot;
    // Kept out of the table as there is no result to compare; the call only has to return.
    session.SetServerType(1);
    // The defaults touch none of their outputs.
    EXPECT_EQ(version, 0x55);
    // Still 7, so CreateIV returned 0 without giving a length. A caller cannot take that 0 as
    // proof that an IV was written.
    EXPECT_EQ(ivLength, 7u);
    // The block was made with room for 16 bytes and nothing was put in it; the default SendData
    // must not have changed that.
    EXPECT_EQ(block.GetChainedLength(), 0u);
}

// The count belongs to the object and not to its value. If a copy took over the original's 2, its
// holder would release once, reach 1 and never free it. Both objects are on the heap because the
// last release deletes them.
TEST(SessionInterfaces, ACopyStartsItsOwnCount)
{
    auto* original = new BareSession;
    original->AddReference();
    original->AddReference();
    auto* copy = new BareSession(*original);
    EXPECT_EQ(copy->GetReference(), 0u);
    EXPECT_EQ(original->GetReference(), 2u);
    // Gives the target a count of 1 against the source's 2, so the check after the assignment can
    // tell a kept count from a copied one.
    copy->AddReference();
    *copy = *original;
    EXPECT_EQ(copy->GetReference(), 1u);  // assignment leaves the target's count alone
    // The original goes from 2 to 1 and then to 0. It must not be touched after that, which is why
    // the assignment from it comes earlier.
    EXPECT_EQ(original->ReleaseReference(), 1u);
    EXPECT_EQ(original->ReleaseReference(), 0u);  // deletes
    // The copy's single reference ends here, so it is deleted as well and nothing leaks.
    EXPECT_EQ(copy->ReleaseReference(), 0u);
}

// A sink with only the pure callbacks: every other callback does nothing.
class PureSink final : public IMmClientSessionSink {
public:
    // Returns the new count, so its result is never 0, unlike a default that does nothing.
    int GetUserInfo(char**, uint32_t*) override { return ++calls; }
    void OnSessionJoin(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { ++calls; }
    void OnSessionLeave(uint32_t, uint32_t, uint32_t, uint32_t) override { ++calls; }
    void OnRosterChanged(uint8_t, CMmRosterInfo*, uint32_t) override { ++calls; }
    void OnChannelJoinConfirm(uint32_t, CMmSID) override { ++calls; }
    void OnChannelLeaveNotify(uint32_t, uint32_t) override { ++calls; }
    void OnChannelChanged(uint8_t, CMmSID, CMmChannelInfo*, uint32_t) override { ++calls; }
    void OnChannelSubscribe(CMmSID, uint32_t) override { ++calls; }
    void OnReceiveCommand(CMmSID, uint32_t, const char*) override { ++calls; }
    void OnReceiveData(CMmSID, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*) override { ++calls; }
    void OnReceiveReserved() override { ++calls; }
    void OnSessionStatus(uint32_t, uint32_t) override { ++calls; }
    void OnNotifyReserved() override { ++calls; }
    // Raised by each override and by nothing else, so 0 means that no pure callback was reached.
    int calls = 0;
};

// Guards against a default body that forwards to one of the pure callbacks: the host would then
// receive events it never asked for, and calls would no longer be 0 after the first group.
TEST(SessionInterfaces, EmptyCallbacksOfTheSinkDoNothing)
{
    PureSink pure;
    // The interface reference makes each call take the path a session would use, and not a direct
    // call on PureSink.
    IMmClientSessionSink& sink = pure;
    uint8_t data[2] = {0x80, 0x60};
    MmSessionEncryptInfoEx encrypt;
    StPerfRept perf;
    StRecvStatus recv;
    MmMCSInfo mcs;
    MmMCCInfo mcc;
    UpLinkNetFeedBackInfo uplink;
    MmDownLinkNetStatusForSvc downlink;
    MmStConnInfo conn;
    MmSessionClientPubAddrInfo pub;
    sink.OnReceiveVideoData(CMmSID(1), CMmSID(2), 0, 0, 0, 2, data, 0);
    sink.OnReceiveRTCPData(2, data, 1);
    sink.OnMcsEncryptInfo(&encrypt);
    sink.OnPerfRept(&perf);
    sink.OnBandwidthAdjust(&recv);
    sink.OnSendData();
    sink.OnDataPathSwitched(1);
    sink.OnNotifyDataTransptType(1, true, false);
    sink.OnNotifyDataTransptConnected(1, false);
    sink.OnNotifyDataTransptReconnect();
    sink.OnMCSInfo(&mcs);
    sink.OnMCCInfo(&mcc);
    sink.OnDownLinkStatus(1, 2);
    sink.OnUplinkNetFeedBack(uplink);
    sink.OnRebuildResult(CMmSID(1), 0);
    sink.OnDownlinkStatusRept(downlink, 1, 2);
    sink.OnDownLinkStatusEx(1, 2, 3);
    sink.OnSendDataNew(1);
    sink.OnSendDataVRX(1);
    sink.OnDataConnInfo(conn, 1);
    sink.OnSDPAnswer("v=0");
    sink.OnReceiveRTPData(2, data, 1);
    sink.OnSecurityCertification(1, CCmString("pem"));
    sink.OnClientPubAddrInfo(&pub);
    sink.OnConnStatus(CCmString("{}"));
    // Checked before any pure callback is made, so that a stray count cannot hide in the later
    // total.
    EXPECT_EQ(pure.calls, 0);

    // The pure ones reach the host.
    sink.OnSessionStatus(0, MM_SESSION_STATUS_MCC_REQUESTED);
    sink.OnSessionJoin(MM_SESSION_RESULT_OK, 0, 1, 2, 0);
    // Two overridden callbacks were made, one count each; this also proves that the 0 above did
    // not come from a counter that never moves.
    EXPECT_EQ(pure.calls, 2);

    // Copies and assignments carry the host's own state only.
    PureSink copy(pure);
    // The number travels with the copy, unlike the reference count of a session, which starts
    // again at 0.
    EXPECT_EQ(copy.calls, 2);
    PureSink moved(std::move(copy));
    // Assigning over a moved-from-constructed sink has to compile and leave the source's value of
    // 2 in place.
    moved = pure;
    EXPECT_EQ(moved.calls, 2);
}

// Code built separately against the same headers has to agree on these records, so a changed size,
// offset or type stops the build here.
TEST(SessionInterfaces, RecordsKeepTheirLayout)
{
    // With 16 bytes in all and fields fixed at offsets 4 and 8, inserting a member ahead of them
    // or reordering them is caught even if the total size stays the same.
    static_assert(sizeof(MmRebuildRequest) == 16);
    static_assert(offsetof(MmRebuildRequest, m_dwFlowType) == 4);
    static_assert(offsetof(MmRebuildRequest, m_dwChangeProtocol) == 8);
    // Trivially copyable records can be copied as raw bytes. Adding a member with its own copy
    // constructor, such as a string, would break that and fail here.
    static_assert(std::is_trivially_copyable_v<MmRebuildRequest>);
    static_assert(std::is_trivially_copyable_v<StPerfRept>);
    static_assert(std::is_trivially_copyable_v<StRecvStatus>);
    static_assert(std::is_trivially_copyable_v<MmDownLinkNetStatusForSvc>);
    static_assert(std::is_trivially_copyable_v<UpLinkNetFeedBackInfo>);
    static_assert(std::is_trivially_copyable_v<MmQosControlPara>);
    // Ports are exactly 16 bits unsigned; a signed type of the same size would turn ports above
    // 32767 negative.
    static_assert(std::is_same_v<decltype(MmMCCInfo::m_wPort), uint16_t>);
    static_assert(std::is_same_v<decltype(MmMCSInfo::m_wPort), uint16_t>);

    MmSessionEncryptInfoEx info;
    // The key version starts at 1, not 0, so a record that is only default-constructed already
    // carries a nonzero version.
    EXPECT_EQ(info.m_nKeyVersion, 1);
    MmStConnInfo conn;
    // A new record has a zero reserved field and an empty address, so a receiver can tell that no
    // address was filled in.
    EXPECT_EQ(conn.m_dwReserved, 0u);
    EXPECT_TRUE(conn.m_strAddr.empty());
}

}  // namespace
