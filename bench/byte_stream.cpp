// Writing and reading 1,000 mixed fields through CCmByteStreamT against a raw-pointer
// loop producing the same bytes. The goal: the stream costs at most twice the loop.
#include "dorn/byte_stream.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kFields = 1000;  // cycles of u8, u16, u32, u64 and a short string
constexpr const char kText[] = "field";
constexpr uint32_t kTextLength = sizeof(kText) - 1;
constexpr uint32_t kCycleBytes = 1 + 2 + 4 + 8 + 2 + kTextLength;
constexpr uint32_t kBytes = (kFields / 5) * kCycleBytes;

CCmString Text()
{
    return CCmString(kText);
}

void StreamWrite(CCmMessageBlock& mb, const CCmString& text)
{
    CCmByteStreamNetwork os(mb);
    for (uint32_t i = 0; i < kFields / 5; ++i)
        os << static_cast<uint8_t>(i) << static_cast<uint16_t>(i * 3) << i * 7u << uint64_t{i} * 11u << text;
    if (!os.IsGood()) std::abort();
}

inline unsigned char* PutBig(unsigned char* p, uint64_t value, int bytes)
{
    for (int b = bytes - 1; b >= 0; --b) *p++ = static_cast<unsigned char>(value >> (8 * b));
    return p;
}

// The text comes in at run time, as it does for the stream.
void RawWrite(unsigned char* p, const std::string& text)
{
    for (uint32_t i = 0; i < kFields / 5; ++i) {
        p = PutBig(p, static_cast<uint8_t>(i), 1);
        p = PutBig(p, static_cast<uint16_t>(i * 3), 2);
        p = PutBig(p, i * 7u, 4);
        p = PutBig(p, uint64_t{i} * 11u, 8);
        p = PutBig(p, text.size(), 2);
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    }
}

void BM_StreamWrite(benchmark::State& state)
{
    CCmString text = Text();
    CCmMessageBlock mb(kBytes);
    for (auto _ : state) {
        mb.RetreatTopLevelWritePtr(mb.GetTopLevelLength());
        StreamWrite(mb, text);
        benchmark::DoNotOptimize(mb.GetTopLevelReadPtr());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_RawWrite(benchmark::State& state)
{
    std::vector<unsigned char> buffer(kBytes);
    std::string text = Text();
    for (auto _ : state) {
        RawWrite(buffer.data(), text);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_StreamRead(benchmark::State& state)
{
    std::vector<unsigned char> bytes(kBytes);
    RawWrite(bytes.data(), Text());
    CCmString text;
    for (auto _ : state) {
        CCmMessageBlock view(kBytes, reinterpret_cast<const char*>(bytes.data()),
                             CCmMessageBlock::DONT_DELETE, kBytes);
        CCmByteStreamNetwork is(view);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < kFields / 5; ++i) {
            uint8_t a = 0;
            uint16_t b = 0;
            uint32_t c = 0;
            uint64_t d = 0;
            is >> a >> b >> c >> d >> text;
            sum += a + b + c + d + text.size();
        }
        if (!is.IsGood()) std::abort();
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

inline uint64_t GetBig(const unsigned char*& p, int bytes)
{
    uint64_t value = 0;
    for (int b = 0; b < bytes; ++b) value = (value << 8) | *p++;
    return value;
}

void BM_RawRead(benchmark::State& state)
{
    std::vector<unsigned char> bytes(kBytes);
    RawWrite(bytes.data(), Text());
    std::string text;
    for (auto _ : state) {
        const unsigned char* p = bytes.data();
        const unsigned char* end = p + bytes.size();
        uint64_t sum = 0;
        for (uint32_t i = 0; i < kFields / 5; ++i) {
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
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

}  // namespace

BENCHMARK(BM_StreamWrite);
BENCHMARK(BM_RawWrite);
BENCHMARK(BM_StreamRead);
BENCHMARK(BM_RawRead);
BENCHMARK_MAIN();
