#pragma once

// The demo's command line.

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

// The five session types, in the order the road runs them.
std::vector<uint8_t> AllTypes();
// The types of the default road: those whose whole road runs through today (types 8
// and 32 still miss the media key report and type 32's RTCP echo; --types runs them).
std::vector<uint8_t> DefaultTypes();

struct Options {
    std::vector<std::string> faults;          // --fault NAME, repeatable
    bool listFaults = false;                  // --list-faults
    std::vector<uint8_t> types = DefaultTypes();  // --types 4,8,16
    bool plain = true;                        // --ways plain,split
    bool split = true;
    uint32_t packets = 5;                     // --packets N: data units each way per session
    double speed = 1.0;                       // --speed N: the clock runs N times faster
    std::string logFile;                      // --log FILE: the library's lines
    bool quiet = false;                       // --quiet: no timeline, only the verdict
    bool help = false;
    // Where each session's road ends before its leave (not a command-line option: the
    // tests stop earlier where they check only a part of the road).
    enum class Until { kData, kBound, kJoined };
    Until until = Until::kData;
};

extern const char* const kUsage;

// Reads the arguments after the program name; false with aError set on a bad one.
bool ParseOptions(const std::vector<std::string>& aArgs, Options& aOptions, std::string& aError);

}  // namespace demo
