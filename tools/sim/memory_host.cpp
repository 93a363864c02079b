/*
 * Stands in for the network: it hooks the scripted backend's sends, feeds the bytes to the engine
 * that fits the connection and injects the engine's outputs back into the transport. OnSent runs
 * on the sending thread and picks the engine through Open on the first send. Outputs then go
 * through Schedule to the owner thread, where Deliver hands them over at once or after a timer.
 * One mutex guards the connection and timer tables and is released before anything is injected.
 * Scheduled outputs and timers hold the Core weakly, so they do nothing once it is gone.
 */
#include "sim/memory_host.h"

#include "sim/data.h"
#include "sim/stun.h"

#include "dorn/asio.h"
#include "dorn/clock.h"
#include "dorn/thread.h"
#include "dorn/timer_wrapper.h"
#include "vq/cert_store.h"
#include "vq/net_result.h"
#include "vq/scripted_backend.h"

namespace sim {

namespace {

bool IsTls(uint32_t aType) { return (aType & 0x8) || (aType & 0x4); }
// One of bits 28 to 30 is enough. This test separates command connections from media ones in Open.
bool IsPackaged(uint32_t aType) { return (aType & 0x70000000) != 0; }
bool IsUdp(uint32_t aType) { return (aType & 0x2) != 0; }
// The client's address as the media side answers it in XOR-MAPPED-ADDRESS.
constexpr uint32_t kClientAddress = 0x7F000001;

}  // namespace

// Must live in a shared_ptr, since Schedule uses weak_from_this. Conference, backend and owner are
// borrowed and have to outlive it.
struct MemoryHost::Core : std::enable_shared_from_this<MemoryHost::Core> {
    // At most one of mcc, mcs and media is set, chosen once in Open. A refused connection, or one
    // with an unknown role, has none.
    struct Conn {
        uint32_t id = 0;
        Role role = Role::kUnknown;
        bool refused = false;
        std::unique_ptr<MccEngine> mcc;
        std::unique_ptr<McsCommandEngine> mcs;
        std::unique_ptr<MediaConnection> media;
    };

    // One delayed output, on the owner thread's timer queue.
    class Delayed final : public CCmTimerWrapperIDSink {
    public:
        Delayed(std::weak_ptr<Core> aCore, vq::CCmScriptedTransport* aTransport, Output aOutput)
            : m_core(std::move(aCore)), m_transport(aTransport), m_output(std::move(aOutput))
        {
        }
        // Milliseconds become microseconds: 250 gives 250000.
        void Start() { m_timer.Schedule(this, CCmTimeValue::FromUsec(m_output.delayMs * 1000), 1); }
        // Forget comes last, because it gives this object up for deletion.
        void OnTimer(CCmTimerWrapperID*) override
        {
            if (auto core = m_core.lock()) {
                core->Deliver(m_transport, m_output);
                core->Forget(this);
            }
        }

    private:
        // Weak, because the Core owns this object through timers; a strong pointer would form a
        // cycle.
        std::weak_ptr<Core> m_core;
        vq::CCmScriptedTransport* m_transport;
        Output m_output;
        CCmTimerWrapperID m_timer;
    };

    Core(Conference& aConference, vq::CCmScriptedBackend& aBackend, ACmThread* aOwner, Addresses aAddresses)
        : conference(aConference), backend(aBackend), owner(aOwner), addresses(std::move(aAddresses))
    {
    }

    // Walks from the newest attempt to the oldest, so after a reconnect with the same type and
    // host the latest user data wins. Without a match the preamble is empty and goes to the
    // gateway's check like any other.
    std::string PreambleOf(vq::CCmScriptedTransport* aTransport)
    {
        const std::string host = aTransport->GetPeer().GetIpDisplayName();
        std::vector<vq::CCmScriptedBackend::Attempt> attempts = backend.Attempts();
        for (auto it = attempts.rbegin(); it != attempts.rend(); ++it)
            if (it->type == aTransport->GetType() && it->address.GetIpDisplayName() == host)
                return it->address.GetUserData();
        return {};
    }

    // A media connection; the client's port in XOR-MAPPED-ADDRESS differs per connection.
    std::unique_ptr<MediaConnection> Media(uint32_t aId, bool aUdp)
    {
        // Ids map into 40000 to 59999, which fits 16 bits: id 7 gives 40007, and so does id 20007.
        return conference.data->NewMedia(aId, aUdp, kClientAddress, static_cast<uint16_t>(40000 + aId % 20000));
    }

    // Runs under the mutex on a connection's first send, so "connect" is recorded when the first
    // bytes arrive, not when the transport connects. The peer's host name sets the role; role and
    // transport type then choose the engine.
    Conn& Open(vq::CCmScriptedTransport* aTransport, int64_t aNow, std::vector<Output>& aOut, std::string_view aFirst)
    {
        Conn& conn = conns[aTransport];
        conn.id = conference.NewConnection();
        conn.role = addresses.RoleOf(aTransport->GetPeer().GetIpDisplayName());
        conference.Note(aNow, conn.id, "connect", RoleName(conn.role),
                        {{"tls", IsTls(aTransport->GetType()) ? "1" : "0"}});
        switch (conn.role) {
        case Role::kMcc:
        case Role::kMccB:
            conn.mcc = std::make_unique<MccEngine>(conference, conn.id, RoleName(conn.role), mccRequests);
            break;
        case Role::kGateway: {
            // The scripted connector sends no preamble: it travels as the address's user data.
            GatewayEngine gateway(conference, conn.id);
            if (gateway.Check(PreambleOf(aTransport), aNow) != GatewayEngine::kAccepted) {
                conn.refused = true;
                aOut.push_back({0, {}, true});
                break;
            }
            // The relayed connection, as the gateway opens it to the MCS.
            conn.id = conference.NewConnection();
            conference.Note(aNow, conn.id, "connect", RoleName(Role::kMcs), {{"tls", "0"}});
            // Media through the gateway is packaged too, a unit with its length per block.
            if (!IsPackaged(aTransport->GetType()) || IsStunUnit(aFirst)) {
                // Decided once: an unpackaged type, or a packaged one whose first bytes are a STUN
                // unit, is media for the whole connection.
                conn.media = Media(conn.id, false);
                break;
            }
            conn.mcs = conference.NewMcsEngine(conn.id);
            conn.mcs->SetPreambleMediaType(gateway.Result().mediaType);
            break;
        }
        case Role::kMcs:
            // Without a gateway the type bits alone decide; the first bytes are not looked at.
            if (IsPackaged(aTransport->GetType()))
                conn.mcs = conference.NewMcsEngine(conn.id, IsUdp(aTransport->GetType()));
            else
                conn.media = Media(conn.id, IsUdp(aTransport->GetType()));
            break;
        case Role::kUnknown:
            break;
        }
        return conn;
    }

    // The sending thread, no lock of the backend held.
    void OnSent(vq::CCmScriptedTransport* aTransport, const std::string& aBytes)
    {
        const int64_t now = dorn::NowMillis();
        std::vector<Output> out;
        {
            // Held during the engine calls too, since the engines' state and mccRequests rely on
            // this lock.
            std::lock_guard<std::mutex> lock(mutex);
            auto it = conns.find(aTransport);
            Conn& conn = it != conns.end() ? it->second : Open(aTransport, now, out, aBytes);
            // Empty on purpose: out may hold the close that Open queued, and an assignment as in
            // the other branches would lose it. Later sends on a refused connection produce
            // nothing.
            if (conn.refused) {
            } else if (conn.mcc) {
                out = conn.mcc->Feed(aBytes, now);
            } else if (conn.mcs) {
                out = conn.mcs->OnPdu(aBytes, now);
            } else if (conn.media) {
                out = conn.media->OnBytes(aBytes, now);
            } else {
                conference.Note(now, conn.id, "in", "unhandled", {{"length", std::to_string(aBytes.size())}});
            }
        }
        for (Output& o : out) Schedule(aTransport, std::move(o));
    }

    // Takes a reference for as long as the post is pending; the handler releases it on both paths,
    // also when the Core is gone. Posting also means that a sender does not get its answer from
    // inside its own send call.
    void Schedule(vq::CCmScriptedTransport* aTransport, Output aOutput)
    {
        aTransport->AddReference();
        boost::asio::post(owner->GetIoContext(), [weak = weak_from_this(), aTransport, o = std::move(aOutput)] {
            if (auto core = weak.lock()) {
                if (o.delayMs <= 0) {
                    core->Deliver(aTransport, o);
                } else {
                    auto delayed = std::make_unique<Delayed>(weak, aTransport, o);
                    Delayed* raw = delayed.get();
                    {
                        std::lock_guard<std::mutex> lock(core->mutex);
                        // Entered before Start, so that Forget finds it when the timer fires.
                        // Start runs with the mutex free, because OnTimer takes it through Deliver
                        // and Forget.
                        core->timers.emplace(raw, std::move(delayed));
                    }
                    raw->Start();
                }
            }
            aTransport->ReleaseReference();
        });
    }

    // The owner thread.
    void Deliver(vq::CCmScriptedTransport* aTransport, const Output& aOutput)
    {
        if (aTransport->IsDisconnected()) return;
        uint32_t id = 0;
        bool pdu = false;
        Role role = Role::kUnknown;
        {
            // Copies what is needed and lets go. A client that sends from inside InjectReceive
            // would come back through OnSent to this mutex, which is not recursive.
            std::lock_guard<std::mutex> lock(mutex);
            auto it = conns.find(aTransport);
            if (it == conns.end()) return;
            id = it->second.id;
            pdu = it->second.mcs != nullptr;
            // A connection relayed by the gateway is recorded as MCS, in line with its relayed id.
            role = pdu || it->second.media ? Role::kMcs : it->second.role;
        }
        const int64_t now = dorn::NowMillis();
        if (!aOutput.bytes.empty()) {
            if (pdu) conference.NotePdu(now, id, false, aOutput.bytes);
            aTransport->InjectReceive(aOutput.bytes);
        }
        // Bytes were injected above, so an answer with the close flag arrives before the
        // disconnect. If both flags are set, close wins.
        if (aOutput.close) {
            conference.Note(now, id, "close", RoleName(role));
            aTransport->InjectDisconnect(CM_ERROR_NETWORK_PEER_CLOSED);
        } else if (aOutput.reset) {
            const uint32_t reason = conference.script.Data().resetReason;
            conference.Note(now, id, "reset", RoleName(role));
            // A scripted reason of 0 counts as none given and falls back to the general socket
            // error.
            aTransport->InjectDisconnect(reason ? reason : CM_ERROR_NETWORK_SOCKET_ERROR);
        }
    }

    // Called from the OnTimer of the very object it frees. Ownership moves from the map to a
    // posted handler that does nothing, and the object dies with that handler; erasing it directly
    // would destroy the timer during its own callback.
    void Forget(Delayed* aDelayed)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = timers.find(aDelayed);
        if (it == timers.end()) return;
        // Freed after OnTimer has returned.
        Delayed* raw = it->second.release();
        timers.erase(it);
        boost::asio::post(owner->GetIoContext(), [gone = std::shared_ptr<Delayed>(raw)] {});
    }

    // Open MCS connections: command ones, or data ones (type-16 bound, and media).
    std::vector<vq::CCmScriptedTransport*> McsConnections(bool aData)
    {
        std::vector<vq::CCmScriptedTransport*> out;
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [transport, conn] : conns) {
            if (conn.refused || transport->IsDisconnected()) continue;
            const bool data = conn.media || (conn.mcs && conn.mcs->IsData());
            // MCC connections have neither engine, so they are left out for both values of aData.
            if ((conn.mcs || conn.media) && data == aData) out.push_back(transport);
        }
        return out;
    }

    // McsConnections locks the mutex itself, so the list is taken first and the lock again for
    // each id. The drop is recorded at the call; the disconnect follows on the owner thread, with
    // a reference held until it has run.
    void Drop(bool aData, CmResult aReason)
    {
        for (vq::CCmScriptedTransport* t : McsConnections(aData)) {
            uint32_t id = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                id = conns[t].id;
            }
            conference.Note(dorn::NowMillis(), id, "drop", aData ? "data" : "mcs");
            t->AddReference();
            boost::asio::post(owner->GetIoContext(), [t, aReason] {
                t->InjectDisconnect(aReason);
                t->ReleaseReference();
            });
        }
    }

    Conference& conference;
    vq::CCmScriptedBackend& backend;
    ACmThread* owner;
    const Addresses addresses;
    std::mutex mutex;
    // Filled on the first send. Entries stay after a disconnect, so users of the table test
    // IsDisconnected themselves.
    std::map<vq::CCmScriptedTransport*, Conn> conns;
    std::map<Delayed*, std::unique_ptr<Delayed>> timers;
    // One count for both MCC roles: a request to kMcc and then one to kMccB get numbers 1 and 2.
    int mccRequests = 0;
};

MemoryHost::MemoryHost(Conference& aConference, vq::CCmScriptedBackend& aBackend, ACmThread* aOwner,
                       Addresses aAddresses)
    : m_core(std::make_shared<Core>(aConference, aBackend, aOwner, std::move(aAddresses)))
{
    // Held weakly, so the backend can keep the hook without keeping the Core alive.
    std::weak_ptr<Core> weak = m_core;
    aBackend.SetSentHook([weak](vq::CCmScriptedTransport* aTransport, const std::string& aBytes) {
        if (auto core = weak.lock()) core->OnSent(aTransport, aBytes);
    });
}

MemoryHost::~MemoryHost()
{
    // The hook goes first, so that new sends add no work. The timers then move to a local declared
    // outside the lock's block, and so are destroyed after the mutex is released.
    m_core->backend.SetSentHook(nullptr);
    std::map<Core::Delayed*, std::unique_ptr<Core::Delayed>> timers;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        timers.swap(m_core->timers);
    }
}

void MemoryHost::RefuseConnect(Role aRole, CmResult aResult, int64_t aDelayMs)
{
    m_core->backend.ScriptConnect(0, m_core->addresses.HostOf(aRole), 0, aResult, aDelayMs);
}

void MemoryHost::FailCertificate(Role aRole, CmResult aCertError, const std::string& aPem)
{
    const std::string& host = m_core->addresses.HostOf(aRole);
    uint32_t id = vq::CCmCertificateStore::Instance().Add(aPem, host, "");
    // 0x8 is one of the two bits that IsTls tests. The id ties this outcome to the certificate
    // just added to the store.
    m_core->backend.ScriptConnect(0x8, host, 0, aCertError, 0, id);
}

// Reaches the command connections open at the time of the call; with none open, nothing is sent or
// kept for later.
void MemoryHost::Push(const std::string& aPdu, int64_t aDelayMs)
{
    for (vq::CCmScriptedTransport* t : m_core->McsConnections(false)) m_core->Schedule(t, {aDelayMs, aPdu, false});
}

// Does not use McsConnections(true), which would list media connections as well; here a connection
// needs an MCS engine with IsData().
void MemoryHost::PushData(const std::string& aPdu, int64_t aDelayMs)
{
    std::vector<vq::CCmScriptedTransport*> targets;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        for (auto& [transport, conn] : m_core->conns)
            if (conn.mcs && conn.mcs->IsData() && !transport->IsDisconnected()) targets.push_back(transport);
    }
    for (vq::CCmScriptedTransport* t : targets) m_core->Schedule(t, {aDelayMs, aPdu, false});
}

void MemoryHost::SendStunRequests()
{
    std::vector<std::pair<vq::CCmScriptedTransport*, Output>> out;
    {
        // SendBindingRequest runs under the lock because OnSent may use the same media engine from
        // another thread. The outputs are scheduled after it is released.
        std::lock_guard<std::mutex> lock(m_core->mutex);
        for (auto& [transport, conn] : m_core->conns)
            if (conn.media && !transport->IsDisconnected())
                for (Output& o : conn.media->SendBindingRequest(dorn::NowMillis())) out.push_back({transport, o});
    }
    for (auto& [t, o] : out) m_core->Schedule(t, std::move(o));
}

void MemoryHost::DropCommandConnections(CmResult aReason) { m_core->Drop(false, aReason); }
void MemoryHost::DropDataConnections(CmResult aReason) { m_core->Drop(true, aReason); }

// Counts the connections that have sent at least once, refused and closed ones included.
size_t MemoryHost::Connections()
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->conns.size();
}

}  // namespace sim
