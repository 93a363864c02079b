/*
 * Collects events from several threads under one mutex and lets a caller wait until the collected
 * list meets a condition. Add wakes the waiters, and the queries return copies, so a caller can go
 * through them while more events arrive.
 */
#include "sim/record.h"

#include <chrono>

namespace sim {

void Record::Add(Event aEvent)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(aEvent));
    }
    m_changed.notify_all();
}

bool Record::WaitUntil(const std::function<bool(const std::vector<Event>&)>& aDone, int aTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Runs aDone with the mutex held, so it must not call back into this object. It is tested
    // before waiting and once more at the timeout, whose result is returned.
    return m_changed.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] { return aDone(m_events); });
}

std::vector<Event> Record::Events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<Event> Record::Events(const std::string& aKind, const std::string& aWhat)
{
    std::vector<Event> found;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Event& e : m_events)
        if (e.kind == aKind && e.what == aWhat) found.push_back(e);
    return found;
}

std::vector<std::string> Record::Lines(bool aWithTime)
{
    std::vector<std::string> lines;
    // Events() locks by itself; holding the mutex here would lock it twice.
    for (const Event& e : Events()) lines.push_back(FormatEvent(e, aWithTime));
    return lines;
}

void Record::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

std::string FormatEvent(const Event& aEvent, bool aWithTime)
{
    std::string line;
    // Time 1500 on connection 2 gives the prefix "1500 #2 ".
    if (aWithTime) line = std::to_string(aEvent.timeMs) + " #" + std::to_string(aEvent.connection) + " ";
    line += aEvent.kind + " " + aEvent.what;
    for (const auto& [name, value] : aEvent.fields) line += " " + name + "=" + value;
    return line;
}

}  // namespace sim
