// Writing and reading 10, 1,000 and 10,000 mixed fields through CCmByteStreamT against a
// raw-pointer loop producing the same bytes, each way and both ways in one message (the
// fixed cost of a message shows at 10 fields). The goal: a message written and read
// through the stream costs at most twice the loop, printed as a ratio at the end.
#include "dorn/byte_stream.h"

#include <benchmark/benchmark.h>

#include "peer_ratio.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fields come in cycles of u8, u16, u32, u64 and a short string.
constexpr const char kText[] = "field";
constexpr uint32_t kTextLength = sizeof(kText) - 1;
constexpr uint32_t kCycleBytes = 1 + 2 + 4 + 8 + 2 + kTextLength;

uint32_t Cycles(const benchmark::State& state)
{
    return static_cast<uint32_t>(state.range(0) / 5);
}

CCmString Text()
{
    return CCmString(kText);
}

void StreamWrite(CCmMessageBlock& mb, const CCmString& text, uint32_t cycles)
{
    CCmByteStreamNetwork os(mb);
    for (uint32_t i = 0; i < cycles; ++i)
        os << static_cast<uint8_t>(i) << static_cast<uint16_t>(i * 3) << i * 7u << uint64_t{i} * 11u << text;
    if (!os.IsGood()) std::abort();
}

inline unsigned char* PutBig(unsigned char* p, uint64_t value, int bytes)
{
    for (int b = bytes - 1; b >= 0; --b) *p++ = static_cast<unsigned char>(value >> (8 * b));
    return p;
}

// The text comes in at run time, as it does for the stream.
void RawWrite(unsigned char* p, const std::string& text, uint32_t cycles)
{
    for (uint32_t i = 0; i < cycles; ++i) {
        p = PutBig(p, static_cast<uint8_t>(i), 1);
        p = PutBig(p, static_cast<uint16_t>(i * 3), 2);
        p = PutBig(p, i * 7u, 4);
        p = PutBig(p, uint64_t{i} * 11u, 8);
        p = PutBig(p, text.size(), 2);
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    }
}

// Reads one message as a decoder does: a view over the received bytes, a stream over it.
uint64_t StreamRead(const char* bytes, uint32_t length, CCmString& text, uint32_t cycles)
{
    CCmMessageBlock view(length, bytes, CCmMessageBlock::DONT_DELETE, length);
    CCmByteStreamNetwork is(view);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < cycles; ++i) {
        uint8_t a = 0;
        uint16_t b = 0;
        uint32_t c = 0;
        uint64_t d = 0;
        is >> a >> b >> c >> d >> text;
        sum += a + b + c + d + text.size();
    }
    if (!is.IsGood()) std::abort();
    return sum;
}

inline uint64_t GetBig(const unsigned char*& p, int bytes)
{
    uint64_t value = 0;
    for (int b = 0; b < bytes; ++b) value = (value << 8) | *p++;
    return value;
}

uint64_t RawRead(const std::vector<unsigned char>& bytes, std::string& text, uint32_t cycles)
{
    const unsigned char* p = bytes.data();
    const unsigned char* end = p + bytes.size();
    uint64_t sum = 0;
    for (uint32_t i = 0; i < cycles; ++i) {
        // The same checks a careful decoder makes: every field against the end.
        if (end - p < 15) std::abort();
        sum += GetBig(p, 1) + GetBig(p, 2) + GetBig(p, 4) + GetBig(p, 8);
        if (end - p < 2) std::abort();
        auto length = static_cast<size_t>(GetBig(p, 2));
        if (static_cast<size_t>(end - p) < length) std::abort();
        text.assign(reinterpret_cast<const char*>(p), length);
        p += length;
        sum += text.size();
    }
    return sum;
}

void BM_StreamWrite(benchmark::State& state)
{
    const uint32_t cycles = Cycles(state);
    CCmString text = Text();
    CCmMessageBlock mb(cycles * kCycleBytes);
    for (auto _ : state) {
        mb.RetreatTopLevelWritePtr(mb.GetTopLevelLength());
        StreamWrite(mb, text, cycles);
        benchmark::DoNotOptimize(mb.GetTopLevelReadPtr());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * cycles * kCycleBytes);
}

void BM_RawWrite(benchmark::State& state)
{
    const uint32_t cycles = Cycles(state);
    std::vector<unsigned char> buffer(cycles * kCycleBytes);
    std::string text = Text();
    for (auto _ : state) {
        RawWrite(buffer.data(), text, cycles);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * cycles * kCycleBytes);
}

void BM_StreamRead(benchmark::State& state)
{
    const uint32_t cycles = Cycles(state);
    std::vector<unsigned char> bytes(cycles * kCycleBytes);
    RawWrite(bytes.data(), Text(), cycles);
    CCmString text;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            StreamRead(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), text, cycles));
    state.SetBytesProcessed(int64_t(state.iterations()) * cycles * kCycleBytes);
}

void BM_RawRead(benchmark::State& state)
{
    const uint32_t cycles = Cycles(state);
    std::vector<unsigned char> bytes(cycles * kCycleBytes);
    RawWrite(bytes.data(), Text(), cycles);
    std::string text;
    for (auto _ : state) benchmark::DoNotOptimize(RawRead(bytes, text, cycles));
    state.SetBytesProcessed(int64_t(state.iterations()) * cycles * kCycleBytes);
}

// One message written into a reused block, then read back through a view of its bytes.
void BM_StreamWriteRead(benchmark::State& state)
{
    const uint32_t cycles = Cycles(state);
    const CCmString out = Text();
    CCmString in;
    CCmMessageBlock mb(cycles * kCycleBytes);
    for (auto _ : state) {
        mb.RetreatTopLevelWritePtr(mb.GetTopLevelLength());
        StreamWrite(mb, out, cycles);
        const CCmMessageBlock& written = mb;
        benchmark::DoNotOptimize(StreamRead(written.GetTopLevelReadPtr(), written.GetTopLevelLength(), in, cycles));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * cycles * kCycleBytes);
}

void BM_RawWriteRead(benchmark::State& state)
{
    const uint32_t cycles = Cycles(state);
    const std::string out = Text();
    std::string in;
    std::vector<unsigned char> bytes(cycles * kCycleBytes);
    for (auto _ : state) {
        RawWrite(bytes.data(), out, cycles);
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(RawRead(bytes, in, cycles));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * cycles * kCycleBytes);
}

void Fields(benchmark::internal::Benchmark* b)
{
    b->Arg(10)->Arg(1000)->Arg(10000)->ArgName("fields");
}

BENCHMARK(BM_StreamWrite)->Apply(Fields);
BENCHMARK(BM_RawWrite)->Apply(Fields);
BENCHMARK(BM_StreamRead)->Apply(Fields);
BENCHMARK(BM_RawRead)->Apply(Fields);
BENCHMARK(BM_StreamWriteRead)->Apply(Fields);
BENCHMARK(BM_RawWriteRead)->Apply(Fields);

std::vector<peer_ratio::Pair> Pairs()
{
    std::vector<peer_ratio::Pair> pairs;
    for (const char* fields : {"/fields:10", "/fields:1000", "/fields:10000"}) {
        pairs.push_back({std::string("BM_StreamWriteRead") + fields, std::string("BM_RawWriteRead") + fields, 2.0});
        pairs.push_back({std::string("BM_StreamWrite") + fields, std::string("BM_RawWrite") + fields, 0});
        pairs.push_back({std::string("BM_StreamRead") + fields, std::string("BM_RawRead") + fields, 0});
    }
    return pairs;
}

}  // namespace

int main(int argc, char** argv)
{
    return peer_ratio::Main(argc, argv, Pairs());
}
