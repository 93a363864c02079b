#pragma once

#include <torvel/av_sync.h>

#include <atomic>
#include <cstdint>
#include <string>

// Trace level of the whole A/V synchronisation code (option AV_SYNC_OPTION_TRACE_LEVEL).
// Read on every frame from any thread without the controller's lock, hence atomic.
extern std::atomic<int32_t> g_avsynctracelevel;

// From this level on: registry dumps and statistics lines.
constexpr int32_t kAVSyncTraceRegistry = 500;
// From this level on: a line per frame and per timestamp.
constexpr int32_t kAVSyncTraceFrame = 1000;

inline bool AVSyncTraceAt(int32_t level) { return g_avsynctracelevel.load(std::memory_order_relaxed) >= level; }

// ",dwTotalPlayOutCount :" ... ", dwPercentageBufferred:" ...: the one form in which the
// controller, the endpoints and the play decision log a statistics record.
std::string AVSyncStatisticsText(const AVSyncStatistics& statistics);
