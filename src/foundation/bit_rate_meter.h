#pragma once

#include <torvel/export.h>

#include <cstdint>

// Turns byte counts into a bit rate over a time window (times in milliseconds).
struct TORVEL_API MmBitRateMeter {
    uint32_t m_dwStarted = 0;
    uint32_t m_dwBytes = 0;
    uint32_t m_dwWindowStart = 0;
    uint32_t m_dwMinWindow = 0;   // a timed sample closes a window only after this long
    uint32_t m_dwMinSamples = 0;  // an untimed sample closes a window only after this many
    uint32_t m_dwSamples = 0;
    uint32_t m_dwRate = 0;  // bits per second

    int Reset();
    void SetLimits(uint32_t minWindow, uint32_t minSamples);
    // time 0: the current time.
    void AddSample(uint32_t bytes, uint32_t timeMs = 0);
    // Closes the window at `timeMs` when that is after its start; returns the rate.
    uint32_t GetRate(uint32_t timeMs);

private:
    void Restart(uint32_t bytes, uint32_t timeMs);
    void CloseWindow(uint32_t timeMs);
};

// 2, 4, 8, 16, 32 for the codes 21, 22, 24, 25, 27; 1 for 0 and for every code above
// 27; 0 otherwise.
TORVEL_API uint8_t MmCodeToBit(uint8_t code);
// The inverse: 21, 22, 24, 25, 27 for the bits 2, 4, 8, 16, 32; 0 for anything else.
TORVEL_API uint8_t MmBitToCode(uint8_t bit);
