#pragma once

// The demo's readable timeline: one line per event with the clock's elapsed milliseconds,
// who speaks (a session's label, or "sim" for the conference's side) and what happened.
// Lines are kept for the secret scan and printed unless the run is quiet. Safe from any
// thread.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace demo {

class Timeline {
public:
    // aOut null: keep the lines, print nothing.
    explicit Timeline(std::FILE* aOut);
    void Start();  // elapsed times count from here
    int64_t ElapsedMs() const;
    void Add(const std::string& aWho, const std::string& aText);
    // A line of the conference's record, marked so that it stands apart.
    void AddSim(int64_t aElapsedMs, const std::string& aText);
    // A line without time or speaker (progress, verdict).
    void Plain(const std::string& aText);
    std::vector<std::string> Lines();

private:
    void Emit(std::string aLine);

    std::FILE* m_out;
    int64_t m_startMs = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace demo
