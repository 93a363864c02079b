// Four host threads send media through one type-8 session (SendData and SendDataNew)
// while the conference keeps sending its media key parts (PDU 81, each of which replaces
// the session's encryptor) and the session leaves and joins again, round after round, on
// real loopback sockets. The session must bind every round, hear every key, carry the
// senders' data while bound and refuse it while not, and end with nothing open; the
// ThreadSanitizer run of this area checks the threads' sharing.

#include <gtest/gtest.h>
#include <torvel/session_api.h>
#include <torvel/session_codes.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "road/host_sink.h"
#include "road/road.h"
#include "road/timeline.h"
#include "road_runner.h"
#include "sim/engine.h"
#include "sim/pdus.h"
#include "sim/record.h"
#include "sim/script.h"

namespace {

constexpr int kRounds = 3;
constexpr int kKeysPerRound = 8;
constexpr uint64_t kSendsPerKey = 64;
constexpr int kSenders = 4;
constexpr uint8_t kVoipFlow = 1;
// Asks the session's media encryption of the server's key parts.
constexpr uint8_t kMediaEncrypt = 2;

// Heartbeats of the host thread until aDone holds. While something happens the manual
// clock follows the real time at most; once every thread and socket is idle it jumps to
// the next timer (a second at most), for the timers the road waits on. False when the
// watchdog ends the wait.
bool PumpUntil(dorn::ScopedManualClock& aClock, const std::function<size_t()>& aActivity,
               const std::function<bool()>& aDone, const std::function<void()>& aEachRound)
{
    return e2e::DriveClock(
        aClock, 1000, std::chrono::seconds(30),
        [&] {
            if (aDone()) return false;
            MmVqHeartBeat();
            aEachRound();
            return true;
        },
        aActivity);
}

size_t CountOf(const std::vector<demo::SinkEvent>& aEvents, const std::string& aName,
               std::optional<uint32_t> aCode = std::nullopt)
{
    size_t n = 0;
    for (const demo::SinkEvent& e : aEvents) n += e.name == aName && (!aCode || e.code == *aCode);
    return n;
}

std::string Rtp(uint16_t aSequence)
{
    std::string p(200, 'r');
    p[0] = char(0x80);
    p[1] = char(96);
    p[2] = char(aSequence >> 8);
    p[3] = char(aSequence & 0xff);
    return p;
}

// The host's senders: each takes one step per round of the host thread, so that the
// traffic stays in step with what the conference can echo.
class Senders {
public:
    explicit Senders(IMmClientSession* aSession) : m_session(aSession)
    {
        for (int i = 0; i < kSenders; ++i) m_threads.emplace_back([this, i] { Run(i); });
    }
    ~Senders() { Stop(); }
    void Step() { m_step.fetch_add(1, std::memory_order_release); }
    void Stop()
    {
        m_stop = true;
        for (std::thread& t : m_threads)
            if (t.joinable()) t.join();
    }
    uint64_t Accepted() const { return m_accepted.load(); }
    uint64_t Refused() const { return m_refused.load(); }

private:
    void Run(int aIndex)
    {
        uint64_t seen = 0;
        uint16_t sequence = uint16_t(aIndex << 12);
        while (!m_stop) {
            const uint64_t step = m_step.load(std::memory_order_acquire);
            if (step == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = step;
            std::string packet = Rtp(sequence++);
            CCmMessageBlock block(uint32_t(packet.size()), packet.data(), CCmMessageBlock::DONT_DELETE,
                                  uint32_t(packet.size()));
            Count(m_session->SendData(block, kVoipFlow, false));
            Count(m_session->SendDataNew(9, 0, kVoipFlow, 0, 0, uint32_t(packet.size()),
                                         reinterpret_cast<uint8_t*>(packet.data()), 0, 0, 0));
        }
    }
    void Count(int aResult) { (aResult == 0 ? m_accepted : m_refused).fetch_add(1); }

    IMmClientSession* m_session;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_step{0};
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_refused{0};
    std::vector<std::thread> m_threads;
};

TEST(SendWhileRejoining, FourSendersWhileKeysArriveAndTheSessionLeavesAndJoinsAgain)
{
    dorn::ScopedManualClock clock;
    demo::Options options;
    options.quiet = true;
    options.types = {8};
    options.plain = true;
    options.split = false;
    demo::Road road(options, stdout);
    ASSERT_EQ(e2e::PrepareRoad(road), 0);
    sim::Conference& conference = road.Conference();
    const sim::McsSettings mcs = conference.script.Mcs();
    // Every command the host sends draws one PDU 81 from the conference.
    sim::EncryptInfo keys;
    keys.session = mcs.session;
    keys.keyVersion = 1;
    keys.random = std::string(16, 'R');
    keys.iv = std::string(16, 'I');
    sim::PduRule rule;
    rule.action = sim::PduRule::kReplace;
    rule.replacement = {sim::Encode(keys)};
    conference.script.SetRule(sim::pdu::kCommand76, rule);

    MmVqHeartBeat();
    demo::Timeline timeline(nullptr);
    timeline.Start();
    demo::HostSink sink("t8/stress", timeline);
    IMmClientSession* session = nullptr;
    ASSERT_EQ(MMCreateClientSession(8, &sink, &session, 0), 0);
    ASSERT_NE(session, nullptr);

    Senders senders(session);
    auto activity = [&] { return road.Activity() + sink.Events().size(); };
    auto step = [&] { senders.Step(); };
    std::string ticket(32, 't');
    const std::string offer =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=stress\r\nt=0 0\r\nm=audio 9 RTP/AVP 96\r\nc=IN IP4 "
        "127.0.0.1\r\na=rtpmap:96 demo/90000\r\n";
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string address = "127.0.0.2";
        ASSERT_EQ(session->JoinSession(address.data(), 443, kMediaEncrypt,
                                       reinterpret_cast<uint8_t*>(ticket.data()), uint32_t(ticket.size()),
                                       nullptr, 0, nullptr, 0, 0, 0, 1234567),
                  0);
        ASSERT_TRUE(PumpUntil(
            clock, activity, [&] { return CountOf(sink.Events(), "OnSessionJoin") == size_t(round); }, step))
            << "no join answer";
        ASSERT_EQ(CountOf(sink.Events(), "OnSessionJoin", MM_SESSION_RESULT_OK), size_t(round));
        ASSERT_EQ(session->SendSDPOffer(offer.c_str()), 0);
        ASSERT_TRUE(PumpUntil(
            clock, activity,
            [&] {
                return CountOf(sink.Events(), "OnSessionStatus", MM_SESSION_STATUS_DATA_BOUND) ==
                       size_t(round);
            },
            step))
            << "not bound";
        // The senders' data goes out while each key replaces the encryptor.
        for (int k = 1; k <= kKeysPerRound; ++k) {
            const uint64_t acceptedBefore = senders.Accepted();
            uint8_t command[] = {1, 2, 3};
            ASSERT_EQ(session->SendCommand(9, 1, sizeof command, command, 0), 0);
            const size_t want = size_t((round - 1) * kKeysPerRound + k);
            ASSERT_TRUE(PumpUntil(
                clock, activity,
                [&] {
                    return CountOf(sink.Events(), "OnMcsEncryptInfo") == want &&
                           senders.Accepted() >= acceptedBefore + kSendsPerKey;
                },
                step))
                << "key " << k << " not heard, or the senders refused";
        }
        EXPECT_EQ(session->LeaveSession(0, 0), 0);
        // Left: the senders are refused from here on, and the conference hears the leave
        // request even with the senders' data still queued ahead of it.
        const uint64_t refusedBefore = senders.Refused();
        auto leavesHeard = [&] {
            return conference.record.Events("in", std::to_string(sim::pdu::kLeave)).size();
        };
        ASSERT_TRUE(PumpUntil(
            clock, activity,
            [&] { return senders.Refused() > refusedBefore + kSenders && leavesHeard() == size_t(round); },
            step))
            << "leave requests heard: " << leavesHeard();
    }
    senders.Stop();
    // The conference echoes media: some of the senders' RTP came back to the sink.
    EXPECT_GT(sink.Received(), 0u);
    EXPECT_EQ(MMDestroyClientSession(8, &session), 0);
    EXPECT_EQ(session, nullptr);
}

}  // namespace
