// STUN: building the RFC 5769 sample request with MESSAGE-INTEGRITY and FINGERPRINT, and
// decoding plus checking it, ours side by side with libnice's STUN agent on the same
// message. Goal: at least twice libnice's throughput on both.
// TCP deframing of 200-1,400-byte frames arriving in random chunks of 1 byte to 4 KiB,
// ours against a flat-buffer reassembler. Goal: at least half its throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "stun/raw_tcp_data_processor.h"
#include "stun/stun_bind_operator.h"
#include "stun/stun_codec.h"

#ifdef TORVEL_HAVE_LIBNICE
#include <stun/stunagent.h>
#endif

namespace {

const std::string kPassword = "VOkJxbRl1RmTxUk/WvJxBt";
const uint8_t kId[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

const uint8_t* Key()
{
    return reinterpret_cast<const uint8_t*>(kPassword.data());
}
uint32_t KeyLen()
{
    return static_cast<uint32_t>(kPassword.size());
}

// The RFC 5769 sample request as a record.
void PrepareRecord(tagStunMessage& m)
{
    std::memset(&m, 0, sizeof m);
    m.msgHdr.type = STUN_MSG_BindRequestMsg;
    std::memcpy(m.msgHdr.id, kId, sizeof kId);
    stunlib_addSoftware(&m, "STUN test client", 0x20);
    m.hasPriority = 1;
    m.priority = 0x6e0001ff;
    m.hasControlled = 1;
    m.controlled = 0x932ff9b151263b36ull;
    stunlib_addUserName(&m, "evtj:h6vY", 0x20);
}

// The record cleared, filled and encoded, as a first request is built.
uint32_t BuildOurs(uint8_t* buf, uint32_t size)
{
    tagStunMessage m;
    PrepareRecord(m);
    return stunlib_encodeMessage(&m, buf, size, Key(), KeyLen(), nullptr);
}

void BM_BuildOurs(benchmark::State& state)
{
    uint8_t buf[512];
    for (auto _ : state) {
        const uint32_t n = BuildOurs(buf, sizeof buf);
        if (n != 108) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildOurs);

// A kept record encoded again, as a resent request is (the hash is recomputed).
void BM_EncodeKeptRecordOurs(benchmark::State& state)
{
    uint8_t buf[512];
    tagStunMessage m;
    PrepareRecord(m);
    for (auto _ : state) {
        const uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, Key(), KeyLen(), nullptr);
        if (n != 108) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeKeptRecordOurs);

void BM_DecodeAndCheckOurs(benchmark::State& state)
{
    uint8_t buf[512];
    const uint32_t n = BuildOurs(buf, sizeof buf);
    tagStunMessage m;
    for (auto _ : state) {
        if (!stunlib_DecodeMessage(buf, n, &m, nullptr, nullptr) ||
            !stunlib_checkIntegrity(buf, n, &m, Key(), KeyLen()))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(m.priority);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndCheckOurs);

#ifdef TORVEL_HAVE_LIBNICE

const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_PRIORITY,
                           0};

void InitAgent(StunAgent& agent)
{
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
}

// libnice's transaction id includes the magic cookie.
const StunTransactionId kNiceId = {0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                                   0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

size_t BuildLibnice(StunAgent& agent, uint8_t* buf, size_t size)
{
    StunMessage msg;
    msg.agent = &agent;
    msg.buffer = buf;
    msg.buffer_len = size;
    msg.key = nullptr;
    msg.key_len = 0;
    msg.long_term_valid = false;
    stun_message_init(&msg, STUN_REQUEST, STUN_BINDING, kNiceId);
    stun_message_append_string(&msg, STUN_ATTRIBUTE_SOFTWARE, "STUN test client");
    stun_message_append32(&msg, STUN_ATTRIBUTE_PRIORITY, 0x6e0001ff);
    stun_message_append64(&msg, STUN_ATTRIBUTE_ICE_CONTROLLED, 0x932ff9b151263b36ull);
    stun_message_append_string(&msg, STUN_ATTRIBUTE_USERNAME, "evtj:h6vY");
    const size_t n = stun_agent_finish_message(&agent, &msg, Key(), KeyLen());
    // The agent remembers every request it finishes; forget it so the table never fills.
    StunTransactionId id;
    std::memcpy(id, kNiceId, sizeof id);
    stun_agent_forget_transaction(&agent, id);
    return n;
}

void BM_BuildLibnice(benchmark::State& state)
{
    StunAgent agent;
    InitAgent(agent);
    uint8_t buf[512];
    for (auto _ : state) {
        const size_t n = BuildLibnice(agent, buf, sizeof buf);
        if (n != 108) state.SkipWithError("libnice build failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildLibnice);

bool Validater(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* passwordLen, void*)
{
    *password = const_cast<uint8_t*>(Key());
    *passwordLen = KeyLen();
    return true;
}

void BM_DecodeAndCheckLibnice(benchmark::State& state)
{
    StunAgent agent;
    InitAgent(agent);
    uint8_t buf[512];
    const uint32_t n = BuildOurs(buf, sizeof buf);
    for (auto _ : state) {
        StunMessage msg;
        if (stun_agent_validate(&agent, &msg, buf, n, Validater, nullptr) != STUN_VALIDATION_SUCCESS)
            state.SkipWithError("libnice validate failed");
        uint32_t priority = 0;
        stun_message_find32(&msg, STUN_ATTRIBUTE_PRIORITY, &priority);
        benchmark::DoNotOptimize(priority);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndCheckLibnice);

#endif

// A stream of frames of 200 to 1,400 payload bytes, cut into chunks of 1 to 4,096 bytes.
struct Stream {
    std::string bytes;
    std::vector<size_t> chunks;
    size_t frames = 0;
};

const Stream& TestStream()
{
    static const Stream stream = [] {
        Stream s;
        std::mt19937 rng(5);
        std::uniform_int_distribution<size_t> size(200, 1400);
        while (s.bytes.size() < (4u << 20)) {
            const size_t n = size(rng);
            std::string frame(2 + n, static_cast<char>(s.frames));
            CMmStunBindOperator::RtpOverTcpFormat(frame.data(), static_cast<uint32_t>(frame.size()));
            s.bytes += frame;
            ++s.frames;
        }
        std::uniform_int_distribution<size_t> chunk(1, 4096);
        for (size_t pos = 0; pos < s.bytes.size();) {
            const size_t n = std::min(chunk(rng), s.bytes.size() - pos);
            s.chunks.push_back(n);
            pos += n;
        }
        return s;
    }();
    return stream;
}

class CountingSink : public IRawTcpDataProcessorSink {
public:
    void OnDataReceivedIndication(CCmMessageBlock& pdu, ICmTransport*) override
    {
        bytes += pdu.GetTopLevelLength();
        ++frames;
    }
    size_t bytes = 0;
    size_t frames = 0;
};

void BM_DeframeOurs(benchmark::State& state)
{
    const Stream& s = TestStream();
    // The received blocks as a transport hands them over, made once.
    std::vector<CCmMessageBlock*> blocks;
    size_t pos = 0;
    for (size_t n : s.chunks) {
        blocks.push_back(
            new CCmMessageBlock(static_cast<uint32_t>(n), s.bytes.data() + pos, 0, static_cast<uint32_t>(n)));
        pos += n;
    }
    for (auto _ : state) {
        CRawTcpDataProcessor reader;
        CountingSink sink;
        reader.SetSink(&sink);
        for (CCmMessageBlock* mb : blocks) reader.InputReceivedData(*mb, nullptr);
        if (sink.frames != s.frames) state.SkipWithError("frames lost");
    }
    for (CCmMessageBlock* mb : blocks) delete mb;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_DeframeOurs)->Unit(benchmark::kMillisecond);

// The baseline: one growing flat buffer, frames cut in place, consumed bytes moved out.
void BM_DeframeFlatBuffer(benchmark::State& state)
{
    const Stream& s = TestStream();
    for (auto _ : state) {
        std::vector<uint8_t> buffer;
        size_t frames = 0, bytes = 0, pos = 0;
        for (size_t n : s.chunks) {
            buffer.insert(buffer.end(), s.bytes.data() + pos, s.bytes.data() + pos + n);
            pos += n;
            size_t at = 0;
            while (buffer.size() - at >= 2) {
                const size_t length = 2 + (size_t{buffer[at]} << 8 | buffer[at + 1]);
                if (buffer.size() - at < length) break;
                benchmark::DoNotOptimize(buffer.data() + at);
                bytes += length;
                ++frames;
                at += length;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (frames != s.frames) state.SkipWithError("frames lost");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_DeframeFlatBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
