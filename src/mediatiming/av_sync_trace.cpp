/*
 * Holds the process-wide trace level, which starts at 0 and so keeps both named trace levels off,
 * and renders a statistics record as one line of labelled values, printed as stored without
 * recomputing the percentages.
 */
#include "mediatiming/av_sync_trace.h"

#include <sstream>

std::atomic<int32_t> g_avsynctracelevel{0};

std::string AVSyncStatisticsText(const AVSyncStatistics& statistics)
{
    std::ostringstream text;
    text << ",dwTotalPlayOutCount :" << statistics.dwTotalPlayOutCount
         << ", dwBufferredCount:" << statistics.dwBufferredCount
         << ", dwPlayinDurationCount:" << statistics.dwPlayinDurationCount
         << ", dwPlayDelayedCount:" << statistics.dwPlayDelayedCount
         << ", dwPercentageDelayed:" << statistics.dwPercentageDelayed
         << ", dwPercentageDuration:" << statistics.dwPercentageDuration
         << ", dwPercentageBufferred:" << statistics.dwPercentageBufferred;
    return text.str();
}
