/*
 * Formats demo events as text lines, then prints and stores them. Add, AddSim and Plain all end in
 * Emit, where one mutex keeps printed and stored order the same; Lines copies the store under that
 * mutex.
 */
#include "road/timeline.h"

#include "dorn/clock.h"

namespace demo {

Timeline::Timeline(std::FILE* aOut) : m_out(aOut) { Start(); }

void Timeline::Start() { m_startMs = dorn::NowMillis(); }

int64_t Timeline::ElapsedMs() const { return dorn::NowMillis() - m_startMs; }

void Timeline::Add(const std::string& aWho, const std::string& aText)
{
    char head[64];
    // Cuts the head at 63 characters, so a long label cannot overrun it.
    std::snprintf(head, sizeof head, "%8lld ms  %-9s ", static_cast<long long>(ElapsedMs()), aWho.c_str());
    Emit(head + aText);
}

void Timeline::AddSim(int64_t aElapsedMs, const std::string& aText)
{
    char head[64];
    std::snprintf(head, sizeof head, "%8lld ms  %-9s   | ", static_cast<long long>(aElapsedMs), "sim");
    Emit(head + aText);
}

void Timeline::Plain(const std::string& aText) { Emit(aText); }

std::vector<std::string> Timeline::Lines()
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void Timeline::Emit(std::string aLine)
{
    std::lock_guard lock(m_mutex);
    if (m_out) {
        std::fputs(aLine.c_str(), m_out);
        std::fputc('\n', m_out);
        // Flushed per line, so the output is there even if the run ends abruptly.
        std::fflush(m_out);
    }
    m_lines.push_back(std::move(aLine));
}

}  // namespace demo
