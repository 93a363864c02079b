#pragma once

// What the conference saw and did, in order: requests, preambles, PDUs both ways and
// connection events, each with its time, connection and decoded fields. Secrets
// (tickets, keys, ICE passwords) appear by length only; the decoders see to that.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/pdus.h"

namespace sim {

struct Event {
    int64_t timeMs = 0;
    uint32_t connection = 0;
    std::string kind;  // "connect", "close", "request", "answer", "preamble", "in", "out", "refused"
    std::string what;  // PDU type, request line, role
    Fields fields;

    // The value of a field, empty when the event has none of that name.
    std::string Field(const std::string& aKey) const
    {
        for (const auto& [key, value] : fields)
            if (key == aKey) return value;
        return {};
    }
};

class Record {
public:
    void Add(Event aEvent);
    std::vector<Event> Events();
    // The events of one kind and what, in order ("in", "13": every leave request).
    std::vector<Event> Events(const std::string& aKind, const std::string& aWhat);
    // Events without their times and connection numbers, one line each: what two hosts
    // that ran the same exchange must agree on.
    std::vector<std::string> Lines(bool aWithTime = false);
    void Clear();
    // Waits until aDone holds for the events so far, or aTimeoutMs pass (a watchdog for
    // hosts that run on their own threads); the last result of aDone.
    bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& aDone, int aTimeoutMs = 10000);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

std::string FormatEvent(const Event& aEvent, bool aWithTime);

}  // namespace sim
