// The media packet trailer: GenerateCrcCipher followed by VerifyCrcCipher on packets of
// 60, 200 and 1,200 bytes, against the floor of what a trailer made and checked costs:
// one AES-CBC block on a reused AesCipherContext plus a CRC-16 over 34 bytes, once per
// direction. The goal is at most 1.5 times that floor; the ratios are printed last.
//
// "room" packets take the trailer in the room after their bytes; "chained" ones have no
// room, so the trailer gets a block of its own, which the first check empties and every
// later trailer reuses: a chain of two blocks to walk, peek and trim.

#include "transport/crc_module.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dorn/crc16.h"
#include "dorn/message_block.h"
#include "security/aes_core.h"

namespace {

const int64_t kSizes[] = {60, 200, 1200};

CCmString Bytes(size_t aLength, uint8_t aSeed)
{
    CCmString text(aLength, '\0');
    for (size_t i = 0; i < aLength; ++i) text[i] = char(aSeed + i * 29);
    return text;
}

const CCmString kKey = Bytes(24, 3);
const CCmString kIv = Bytes(16, 7);

void Pair(benchmark::State& aState, bool aChained)
{
    const auto size = uint32_t(aState.range(0));
    _NEWCS_::CMmCrcModule module(1, 2, 4);
    module.SetEncryptKey(kKey, kIv);
    module.SetDecryptKey(kKey, kIv);
    const CCmString packet = Bytes(size, 1);
    CCmMessageBlock block(size + (aChained ? 0 : 16));
    block.Write(packet.data(), size);
    for (auto _ : aState) {
        module.GenerateCrcCipher(block);
        if (module.VerifyCrcCipher(block) != CM_OK) {
            aState.SkipWithError("check failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    if (block.GetChainedLength() != size) aState.SkipWithError("trailer left behind");
    aState.SetItemsProcessed(aState.iterations());
    aState.SetLabel(aChained ? "chained" : "room");
}

void BM_CrcModuleRoom(benchmark::State& aState)
{
    Pair(aState, false);
}
void BM_CrcModuleChained(benchmark::State& aState)
{
    Pair(aState, true);
}

void BM_AesBlockAndCrc34(benchmark::State& aState)
{
    torvel::security::AesCipherContext encrypt;
    torvel::security::AesCipherContext decrypt;
    const auto* key = reinterpret_cast<const uint8_t*>(kKey.data());
    const auto* iv = reinterpret_cast<const uint8_t*>(kIv.data());
    const CCmString covered = Bytes(34, 1);
    uint8_t plain[16] = {};
    uint8_t sealed[16];
    uint8_t opened[16];
    for (auto _ : aState) {
        uint16_t crc = 0;
        CalcCRC16(crc, covered.data(), 34);
        plain[0] = uint8_t(crc);
        plain[1] = uint8_t(crc >> 8);
        encrypt.Encrypt(plain, 16, sealed, key, iv, 192, false, true, false);
        uint16_t check = 0;
        CalcCRC16(check, covered.data(), 34);
        if (decrypt.Decrypt(sealed, 16, opened, key, iv, 192, false, true, false) != 16 ||
            uint16_t(opened[0] | opened[1] << 8) != check) {
            aState.SkipWithError("baseline failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    aState.SetItemsProcessed(aState.iterations());
}

BENCHMARK(BM_AesBlockAndCrc34);
BENCHMARK(BM_CrcModuleRoom)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_CrcModuleChained)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& aRuns) override
    {
        for (const Run& run : aRuns)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(aRuns);
    }
    void PrintRatios() const
    {
        auto base = m_times.find("BM_AesBlockAndCrc34");
        if (base == m_times.end() || base->second <= 0) return;
        for (const char* name : {"BM_CrcModuleRoom", "BM_CrcModuleChained"}) {
            for (int64_t size : kSizes) {
                auto found = m_times.find(std::string(name) + "/" + std::to_string(size));
                if (found == m_times.end()) continue;
                std::printf("ratio %s/%lld to the AES block + CRC-16 floor: %.2f (goal <= 1.5)\n", name,
                            static_cast<long long>(size), found->second / base->second);
            }
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
