// A host as hosts are built: the public headers, the platform root for the dorn headers
// they include, and the shared library. Its sink implements only the pure callbacks; the
// others come from the library's exported bodies.

#include <torvel/client_session.h>

#include <cstdio>
#include <utility>

namespace {

// Every override goes through Count(), so calls tells how many callbacks reached the host's own
// code; those it does not override leave the number alone.
class HostSink final : public IMmClientSessionSink {
public:
    int GetUserInfo(char**, uint32_t*) override { return Count(); }
    void OnSessionJoin(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { Count(); }
    void OnSessionLeave(uint32_t, uint32_t, uint32_t, uint32_t) override { Count(); }
    void OnRosterChanged(uint8_t, CMmRosterInfo*, uint32_t) override { Count(); }
    void OnChannelJoinConfirm(uint32_t, CMmSID) override { Count(); }
    void OnChannelLeaveNotify(uint32_t, uint32_t) override { Count(); }
    void OnChannelChanged(uint8_t, CMmSID, CMmChannelInfo*, uint32_t) override { Count(); }
    void OnChannelSubscribe(CMmSID, uint32_t) override { Count(); }
    void OnReceiveCommand(CMmSID, uint32_t, const char*) override { Count(); }
    void OnReceiveData(CMmSID, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*) override { Count(); }
    void OnReceiveReserved() override { Count(); }
    void OnSessionStatus(uint32_t, uint32_t) override { Count(); }
    void OnNotifyReserved() override { Count(); }

    // Plain state of the host, which copies, moves and assignments of the sink have to carry
    // along.
    int calls = 0;

private:
    int Count() { return ++calls; }
};

}  // namespace

// Exits with 0 when the counts are right and 1 otherwise, so it needs no test framework.
int main()
{
    HostSink host;
    // Calls go through the interface, as the library would make them, and so depend on virtual
    // dispatch.
    IMmClientSessionSink& sink = host;
    MmMCCInfo mcc;
    MmStConnInfo conn;
    uint8_t data[2] = {};
    // HostSink overrides none of these five callbacks, so they run the library's bodies and the
    // count stays 0.
    sink.OnMCCInfo(&mcc);
    sink.OnDataConnInfo(conn, 1);
    sink.OnReceiveRTPData(2, data, 1);
    sink.OnSecurityCertification(0, CCmString("key"));
    sink.OnConnStatus(CCmString("{}"));
    // These two are overridden and bring the count to 2.
    sink.OnSessionStatus(0, MM_SESSION_STATUS_MCC_REQUESTED);
    sink.OnChannelJoinConfirm(0, CMmSID(0x10000001));

    // Copy construction, move construction and assignment are each used once, so the program does
    // not build if the interface forbids one.
    HostSink copy(host);
    HostSink moved(std::move(copy));
    moved = host;
    // Seven callbacks were made and two may count; a higher number would mean that an inherited
    // body reached the host.
    if (host.calls != 2 || moved.calls != 2) {
        std::fprintf(stderr, "host sink: %d calls, copy %d (expected 2)\n", host.calls, moved.calls);
        return 1;
    }
    return 0;
}
