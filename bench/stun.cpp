// STUN: the connectivity-check request built the way CMmStunBindOperator builds it (fresh
// record, fresh random transaction id, USERNAME, flow attribute, ICE attributes,
// MESSAGE-INTEGRITY and FINGERPRINT) against libnice's stun_usage_ice_conncheck_create; the
// answer as the operator builds it against stun_usage_ice_conncheck_create_reply; the
// RFC 5769 sample request decoded and checked against stun_agent_validate. Goal: at least
// twice libnice's throughput on each.
// TCP deframing of 200-1,400-byte frames arriving in random chunks of 1 byte to 4 KiB,
// ours against a flat-buffer reassembler. Goal: at least half its throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "dorn/string.h"
#include "peer_ratio.h"
#include "stun/raw_tcp_data_processor.h"
#include "stun/stun_bind_operator.h"
#include "stun/stun_codec.h"
#include "stun/stun_random.h"

#ifdef TORVEL_HAVE_LIBNICE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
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

// The connectivity check's parts as the operator holds them.
const CCmString kIceUfrag = "h6vY";
const CCmString kPeerIceUfrag = "evtj";
constexpr uint8_t kIdByte = 0x5c;  // the transport's id byte
constexpr uint32_t kUserId = 0x40500002u;
constexpr uint64_t kConfId = 0x1122334455667788ull;
constexpr uint64_t kTieBreaker = 0x6D5A2C41F0B3977EULL;

// CMmStunBindOperator::SendStunRequest's steps up to the bytes handed to the transport
// (UDP: no length prefix): a zeroed record on the stack, a fresh id, the user name joined
// from the two ufrags, the flow attribute of a video session, the ICE attributes, and the
// encoder with the peer's password.
uint32_t OperatorRequest(uint8_t* buf, uint32_t size)
{
    tagStunMessage record;
    std::memset(&record, 0, sizeof record);
    tagStunMessage* const msg = &record;
    msg->msgHdr.type = STUN_MSG_BindRequestMsg;
    stunlib_createId(msg->msgHdr.id, torvel::stun::RandomU32(), kIdByte);
    const CCmString name = kPeerIceUfrag + ":" + kIceUfrag;
    stunlib_addUserName(msg, name.c_str(), kIdByte);
    stunlib_addQimvoflow(msg, 1, kUserId, kConfId, kIdByte);
    msg->hasControlled = 1;
    msg->controlled = kTieBreaker;
    msg->hasPriority = 1;
    msg->priority = CMmStunBindOperator::kPriority;
    msg->useCandidate = 0;
    const CCmString password = kPassword;  // SendStunMessage takes the key by value
    return stunlib_encodeMessage(msg, buf, size, reinterpret_cast<const uint8_t*>(password.data()),
                                 static_cast<uint32_t>(password.size()), nullptr);
}

void BM_OperatorRequestOurs(benchmark::State& state)
{
    uint8_t buf[CMmStunBindOperator::kBufferSize];
    for (auto _ : state) {
        if (OperatorRequest(buf, sizeof buf) == 0) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperatorRequestOurs);

// SendStunResponse's steps: a zeroed record, the request's id, XOR-MAPPED-ADDRESS of the
// sender, encoded with our own password.
uint32_t OperatorReply(const tagStunMessage& request, uint8_t* buf, uint32_t size)
{
    tagStunMessage response;
    std::memset(&response, 0, sizeof response);
    response.msgHdr.type = STUN_MSG_BindResponseMsg;
    std::memcpy(response.msgHdr.id, request.msgHdr.id, STUN_TRANSACTION_ID_SIZE);
    response.hasXorMappedAddress = 1;
    stunlib_setIP4Address(&response.xorMappedAddress, 0xc0a80a05u, 40000);
    const CCmString password = kPassword;
    return stunlib_encodeMessage(&response, buf, size, reinterpret_cast<const uint8_t*>(password.data()),
                                 static_cast<uint32_t>(password.size()), nullptr);
}

void BM_OperatorReplyOurs(benchmark::State& state)
{
    uint8_t request[CMmStunBindOperator::kBufferSize];
    const uint32_t n = OperatorRequest(request, sizeof request);
    tagStunMessage decoded;
    if (n == 0 || !stunlib_DecodeMessage(request, n, &decoded, nullptr, nullptr)) {
        state.SkipWithError("request failed");
        return;
    }
    uint8_t buf[CMmStunBindOperator::kBufferSize];
    for (auto _ : state) {
        if (OperatorReply(decoded, buf, sizeof buf) == 0) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperatorReplyOurs);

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

// The ICE connectivity check through libnice's ICE usage, with a fresh transaction id of
// its own generator; the agent forgets each request so that its table never fills.
void BM_ConncheckCreateLibnice(benchmark::State& state)
{
    StunAgent agent;
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    const std::string username = std::string(kPeerIceUfrag.c_str()) + ":" + kIceUfrag.c_str();
    uint8_t buf[1056];
    for (auto _ : state) {
        StunMessage msg;
        const size_t n = stun_usage_ice_conncheck_create(
            &agent, &msg, buf, sizeof buf, reinterpret_cast<const uint8_t*>(username.data()), username.size(), Key(),
            KeyLen(), false, false, CMmStunBindOperator::kPriority, kTieBreaker, nullptr,
            STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
        if (n == 0) state.SkipWithError("libnice conncheck failed");
        StunTransactionId id;
        stun_message_id(&msg, id);
        stun_agent_forget_transaction(&agent, id);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConncheckCreateLibnice);

void BM_ConncheckReplyLibnice(benchmark::State& state)
{
    StunAgent agent;
    InitAgent(agent);
    uint8_t request[1056];
    const uint32_t n = OperatorRequest(request, sizeof request);
    StunMessage req;
    if (stun_agent_validate(&agent, &req, request, n, Validater, nullptr) != STUN_VALIDATION_SUCCESS) {
        state.SkipWithError("libnice validate failed");
        return;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(0xc0a80a05u);
    sockaddr_storage src{};
    std::memcpy(&src, &from, sizeof from);
    uint8_t buf[1056];
    for (auto _ : state) {
        StunMessage msg;
        size_t len = sizeof buf;
        bool control = true;  // the requester is controlled: no role conflict
        if (stun_usage_ice_conncheck_create_reply(&agent, &req, &msg, buf, &len, &src, sizeof from, &control,
                                                  kTieBreaker, STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
            STUN_USAGE_ICE_RETURN_SUCCESS)
            state.SkipWithError("libnice reply failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConncheckReplyLibnice);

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

int main(int argc, char** argv)
{
    return peer_ratio::Main(argc, argv,
                            {
                                {"BM_OperatorRequestOurs", "BM_ConncheckCreateLibnice", 0.5},
                                {"BM_OperatorReplyOurs", "BM_ConncheckReplyLibnice", 0.5},
                                {"BM_DecodeAndCheckOurs", "BM_DecodeAndCheckLibnice", 0.5},
                                {"BM_BuildOurs", "BM_BuildLibnice", 0.5},
                                {"BM_DeframeOurs", "BM_DeframeFlatBuffer", 2.0},
                            });
}
