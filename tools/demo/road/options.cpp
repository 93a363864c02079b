/*
 * Turns the argument list into an Options, reading from left to right over the defaults already
 * there. Each value is checked as it is read, and the first bad one ends the parse with a message.
 * What was read before it stays written, so the options are only to be used when ParseOptions
 * returns true. A repeated --fault adds to the list, while a repeated option with any other value
 * replaces the earlier one.
 */
#include "road/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "road/faults.h"

namespace demo {

std::vector<uint8_t> AllTypes()
{
    std::vector<uint8_t> types;
    // Doubling gives 4, 8, 16, 32 and 64. The next value, 128, still fits a uint8_t, so the loop
    // ends without wrapping.
    for (uint8_t t = 4; t <= 64; t = static_cast<uint8_t>(t * 2)) types.push_back(t);
    return types;
}

std::vector<uint8_t> DefaultTypes() { return AllTypes(); }

const char* const kUsage =
    "usage: torvel-demo [options]\n"
    "  --fault NAME      stage a fault in the simulated conference (repeatable)\n"
    "  --list-faults     list the faults and what the client must reach, then exit\n"
    "  --types LIST      session types to run, of 4,8,16,32,64 (default: all five)\n"
    "  --ways LIST       plain, split or plain,split (default: both)\n"
    "  --packets N       data units sent each way per session (default 5)\n"
    "  --speed N         run the clock N times faster (timers keep up)\n"
    "  --log FILE        write the library's log lines to FILE\n"
    "  --quiet           print only the verdict\n"
    "Exit status 0 only when every session ended as expected.\n";

namespace {

std::vector<std::string> Items(const std::string& aText)
{
    std::vector<std::string> out;
    std::stringstream in(aText);
    std::string item;
    // Empty items are dropped: "4,,8" gives two items and "," gives none, which the callers test
    // for.
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

bool Unsigned(const std::string& aText, uint32_t& aValue)
{
    // strtoul accepts a minus sign and wraps the result, so a leading one is refused first.
    if (aText.empty() || aText[0] == '-') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an old error would look like a new
    // one.
    errno = 0;
    const unsigned long v = std::strtoul(aText.c_str(), &end, 10);
    // "12x" stops at the x and is refused. Where long has 64 bits, 4294967296 converts without an
    // error and only the last test catches it.
    if (*end || errno || v > 0xffffffffUL) return false;
    aValue = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& aArgs, Options& aOptions, std::string& aError)
{
    for (size_t i = 0; i < aArgs.size(); ++i) {
        const std::string& flag = aArgs[i];
        auto value = [&](std::string& aOut) {
            if (i + 1 >= aArgs.size()) {
                aError = flag + " needs a value";
                return false;
            }
            // Moves the loop's index past the value, so it is not read as a flag. The next
            // argument is taken whatever it looks like: "--log --quiet" names a file "--quiet".
            aOut = aArgs[++i];
            return true;
        };
        std::string v;
        if (flag == "--help" || flag == "-h") {
            aOptions.help = true;
        } else if (flag == "--list-faults") {
            aOptions.listFaults = true;
        } else if (flag == "--quiet") {
            aOptions.quiet = true;
        } else if (flag == "--fault") {
            if (!value(v)) return false;
            if (!FindFault(v)) {
                aError = "unknown fault: " + v + " (see --list-faults)";
                return false;
            }
            // The order is kept, because Road::Prepare applies the faults one after another to the
            // same staging.
            aOptions.faults.push_back(v);
        } else if (flag == "--types") {
            if (!value(v)) return false;
            // Drops the defaults, so that "--types 4" runs type 4 alone. Duplicates are kept:
            // "4,4" runs it twice.
            aOptions.types.clear();
            for (const std::string& item : Items(v)) {
                uint32_t t = 0;
                if (!Unsigned(item, t) || (t != 4 && t != 8 && t != 16 && t != 32 && t != 64)) {
                    aError = "not a session type (4, 8, 16, 32, 64): " + item;
                    return false;
                }
                aOptions.types.push_back(static_cast<uint8_t>(t));
            }
            if (aOptions.types.empty()) {
                aError = "--types names no type";
                return false;
            }
        } else if (flag == "--ways") {
            if (!value(v)) return false;
            // Both ways start on by default, so they are cleared before the named ones are set.
            aOptions.plain = aOptions.split = false;
            for (const std::string& item : Items(v)) {
                if (item == "plain")
                    aOptions.plain = true;
                else if (item == "split")
                    aOptions.split = true;
                else {
                    aError = "not a way (plain, split): " + item;
                    return false;
                }
            }
            if (!aOptions.plain && !aOptions.split) {
                aError = "--ways names no way";
                return false;
            }
        } else if (flag == "--packets") {
            if (!value(v)) return false;
            uint32_t n = 0;
            // 0 is accepted and sends no plain data units.
            if (!Unsigned(v, n) || n > 100000) {
                aError = "--packets needs a count up to 100000: " + v;
                return false;
            }
            aOptions.packets = n;
        } else if (flag == "--speed") {
            if (!value(v)) return false;
            char* end = nullptr;
            const double rate = std::strtod(v.c_str(), &end);
            // strtod also reads "inf" and "nan". A nan would pass both range comparisons, so
            // isfinite has to refuse it.
            if (v.empty() || *end || !std::isfinite(rate) || rate <= 0 || rate > 10000) {
                aError = "--speed needs a rate above 0 and up to 10000: " + v;
                return false;
            }
            aOptions.speed = rate;
        } else if (flag == "--log") {
            if (!value(v)) return false;
            // The file is opened later, in Road::Prepare, so a path that cannot be written fails
            // there.
            aOptions.logFile = v;
        } else {
            aError = "unknown option: " + flag;
            return false;
        }
    }
    return true;
}

}  // namespace demo
