/*
 * Counts bytes over a window and turns them into a rate when the window closes; the two tables at
 * the top map codes to bits and back. AddSample sums the bytes and closes the window once the time
 * limit (timed samples) or the sample limit (untimed ones) is met. GetRate closes it without
 * looking at either limit. Between closings m_dwRate keeps the last result.
 */
#include "foundation/bit_rate_meter.h"

#include <array>
#include <limits>

#include "dorn/tick_policy.h"

namespace {

// The cast keeps the low 32 bits, so the value starts again from 0 after 2^32 ms, about 49.7 days.
uint32_t NowMs() { return static_cast<uint32_t>(timer_policy::now() / 1000); }

// Slots not set stay 0. The last index is 27, the highest code, and MmCodeToBit takes its bound
// from this size.
constexpr std::array<uint8_t, 28> kCodeToBit = [] {
    std::array<uint8_t, 28> table{};
    table[0] = 1;
    table[21] = 2;
    table[22] = 4;
    table[24] = 8;
    table[25] = 16;
    table[27] = 32;
    return table;
}();

constexpr std::array<uint8_t, 33> kBitToCode = [] {
    std::array<uint8_t, 33> table{};
    table[2] = 21;
    table[4] = 22;
    table[8] = 24;
    table[16] = 25;
    table[32] = 27;
    return table;
}();

}  // namespace

// The last rate and both limits survive: GetRate(0) still returns the old rate afterwards.
int MmBitRateMeter::Reset()
{
    m_dwStarted = 0;
    m_dwBytes = 0;
    m_dwWindowStart = 0;
    m_dwSamples = 0;
    return 0;
}

void MmBitRateMeter::SetLimits(uint32_t minWindow, uint32_t minSamples)
{
    m_dwMinWindow = minWindow;
    m_dwMinSamples = minSamples;
}

// The sample that caused the restart is counted in the new window, hence one sample and its bytes
// rather than zeros.
void MmBitRateMeter::Restart(uint32_t bytes, uint32_t timeMs)
{
    m_dwBytes = bytes;
    m_dwSamples = 1;
    m_dwWindowStart = timeMs;
}

// bytes * 8000 does not fit 32 bits from about 537 kB on; the rate is worked out in 64.
void MmBitRateMeter::CloseWindow(uint32_t timeMs)
{
    // The callers make sure that timeMs is after the window start, otherwise this would divide by
    // zero. 1000 bytes in 100 ms give 1000 * 8000 / 100 = 80000 bits per second.
    uint64_t rate = uint64_t(m_dwBytes) * 8000 / (timeMs - m_dwWindowStart);
    m_dwRate = rate > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(rate);
    m_dwBytes = 0;
    m_dwSamples = 0;
    m_dwWindowStart = timeMs;
}

void MmBitRateMeter::AddSample(uint32_t bytes, uint32_t timeMs)
{
    if (!m_dwStarted) {
        m_dwSamples = 0;
        m_dwStarted = 1;
        m_dwWindowStart = timeMs ? timeMs : NowMs();
    }
    uint64_t total = uint64_t(m_dwBytes) + bytes;
    // Held at the 32-bit maximum, since a wrapped sum would report a tiny rate for a very busy
    // window.
    m_dwBytes = total > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(total);
    ++m_dwSamples;
    uint32_t at = timeMs;
    if (timeMs) {
        // The first timed sample also lands here: its time has just become the window start, so it
        // opens the window with its own bytes.
        if (timeMs <= m_dwWindowStart) return Restart(bytes, timeMs);
        if (timeMs - m_dwWindowStart < m_dwMinWindow) return;
    } else {
        // The clock is read after this test, so samples below the minimum cost no time lookup.
        if (m_dwSamples < m_dwMinSamples) return;
        at = NowMs();
        if (at <= m_dwWindowStart) return Restart(bytes, at);
    }
    CloseWindow(at);
}

uint32_t MmBitRateMeter::GetRate(uint32_t timeMs)
{
    // With no bytes since the last closing, this sets the rate to 0. A time at or before the start
    // leaves the window open and returns the previous rate.
    if (timeMs > m_dwWindowStart) CloseWindow(timeMs);
    return m_dwRate;
}

uint8_t MmCodeToBit(uint8_t code)
{
    return code < kCodeToBit.size() ? kCodeToBit[code] : 1;
}

uint8_t MmBitToCode(uint8_t bit)
{
    return bit < kBitToCode.size() ? kBitToCode[bit] : 0;
}
