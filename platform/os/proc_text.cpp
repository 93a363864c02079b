/*
 * Parses system texts already held in memory. Most parsers walk the lines with forEachLine, cut
 * blank-separated fields with nextField, which moves the line forward as it goes, and convert them
 * with wholeNumber. An optional or empty result reports text that does not fit. Results are
 * copies, except for WithoutDeletedMark, whose view points into the caller's text.
 */
#include "os/proc_text.h"

#include <charconv>
#include <set>

namespace dorn::os {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Calls fn with each line, without its '\n'.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn)
{
    // A last line without '\n' is still passed on, and a final '\n' adds no empty line after it.
    // fn cannot stop the walk, so parsers that want the first match keep their own flag.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        fn(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The next blank-separated field; empty at the end of the line.
std::string_view nextField(std::string_view& line)
{
    size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    size_t end = start;
    while (end < line.size() && !isBlank(line[end])) ++end;
    const std::string_view field = line.substr(start, end - start);
    // Dropping the field from the caller's view makes the next call return the following one; at
    // the end of the line further calls keep returning empty.
    line.remove_prefix(end);
    return field;
}

// A field that is all decimal digits and fits the type.
template <class T>
std::optional<T> wholeNumber(std::string_view field)
{
    T value{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The end check rejects "12x", which from_chars alone would read as 12. An empty field, a sign
    // before an unsigned number and an overflow are reported through error.
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

// Undoes the fstab escapes ("\040" for a blank); other backslashes stay as they are.
std::string unescapeOctal(std::string_view field)
{
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. "\777" would give 511, which does not
            // fit a byte, so its backslash is copied as it stands.
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                // Together with the loop's own increment this passes all four characters of the
                // escape.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The value of an os-release assignment, quoting undone the way a shell reads it; none
// when a quote is left open.
std::optional<std::string> shellValue(std::string_view value)
{
    std::string out;
    size_t i = 0;
    // Quoted and bare pieces join into one value, so a"b c"d gives "ab cd"; a blank ends the value
    // only outside quotes and when not escaped.
    while (i < value.size() && !isBlank(value[i])) {
        const char c = value[i++];
        if (c == '\'') {
            // Single quotes have no escapes, so the next quote always closes them.
            const size_t close = value.find('\'', i);
            if (close == std::string_view::npos) return std::nullopt;
            out.append(value.substr(i, close - i));
            i = close + 1;
        } else if (c == '"') {
            bool closed = false;
            while (i < value.size()) {
                const char q = value[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                // Inside double quotes a backslash escapes only these.
                if (q == '\\' && i < value.size() &&
                    (value[i] == '"' || value[i] == '\\' || value[i] == '$' || value[i] == '`')) {
                    out.push_back(value[i++]);
                    continue;
                }
                out.push_back(q);
            }
            if (!closed) return std::nullopt;
        } else if (c == '\\' && i < value.size()) {
            // An escaped blank is added here without ending the value. A backslash in last place
            // has nothing to escape and is kept by the branch below.
            out.push_back(value[i++]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::optional<CpuTimes> ParseProcStat(std::string_view text)
{
    std::optional<CpuTimes> result;
    forEachLine(text, [&](std::string_view line) {
        // Comparing the whole field keeps out the per-processor lines such as "cpu0". Once a line
        // has given a result, later ones are ignored.
        if (result || nextField(line) != "cpu") return;
        uint64_t fields[8] = {};
        size_t count = 0;
        // Stopping at eight leaves out the guest fields, whose time would otherwise be counted
        // twice.
        for (std::string_view field = nextField(line); !field.empty() && count < 8; field = nextField(line)) {
            const auto value = wholeNumber<uint64_t>(field);
            if (!value) return;
            fields[count++] = *value;
        }
        if (count < 4) return;
        CpuTimes times;
        // For "cpu 10 0 5 80 5" idle is 80 + 5 = 85 and total is 100. A sum that overflows drops
        // the line rather than giving a wrapped value.
        if (__builtin_add_overflow(fields[3], fields[4], &times.idle)) return;
        for (const uint64_t value : fields)
            if (__builtin_add_overflow(times.total, value, &times.total)) return;
        result = times;
    });
    return result;
}

std::optional<uint64_t> ParseKiBField(std::string_view text, std::string_view key)
{
    std::optional<uint64_t> result;
    forEachLine(text, [&](std::string_view line) {
        // The length test makes line[key.size()] valid, and the colon keeps a key from matching a
        // longer name that starts with it.
        if (result || line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':')
            return;
        line.remove_prefix(key.size() + 1);
        const auto value = wholeNumber<uint64_t>(nextField(line));
        const std::string_view unit = nextField(line);
        // A line with a bad number, another unit or extra fields leaves result empty, so a later
        // line with the same key can still supply it.
        if (value && (unit.empty() || unit == "kB") && nextField(line).empty()) result = value;
    });
    return result;
}

std::optional<uint32_t> ParseStatusEffectiveUid(std::string_view text)
{
    std::optional<uint32_t> result;
    bool seen = false;
    forEachLine(text, [&](std::string_view line) {
        if (seen || line.substr(0, 4) != "Uid:") return;
        // Set before the numbers are checked, so the first "Uid:" line decides and a malformed one
        // is not replaced by a later line.
        seen = true;
        line.remove_prefix(4);
        std::optional<uint32_t> ids[4];
        for (auto& id : ids) id = wholeNumber<uint32_t>(nextField(line));
        if (ids[0] && ids[1] && ids[2] && ids[3] && nextField(line).empty()) result = ids[1];
    });
    return result;
}

std::optional<MemInfo> ParseMeminfo(std::string_view text)
{
    const auto total = ParseKiBField(text, "MemTotal");
    const auto available = ParseKiBField(text, "MemAvailable");
    if (!total || !available) return std::nullopt;
    return MemInfo{*total, *available};
}

std::vector<Mount> ParseDeviceMounts(std::string_view text)
{
    std::vector<Mount> mounts;
    std::set<std::string> seen;
    forEachLine(text, [&](std::string_view line) {
        std::string device = unescapeOctal(nextField(line));
        const std::string_view directory = nextField(line);
        // The device is recorded last, after the other tests, so a line without a mount point does
        // not use up its place. insert copies the string, which leaves device free to be moved
        // below.
        if (directory.empty() || device.rfind("/dev/", 0) != 0 || !seen.insert(device).second) return;
        mounts.push_back({std::move(device), unescapeOctal(directory)});
    });
    return mounts;
}

std::string ParseOsReleaseName(std::string_view text)
{
    constexpr std::string_view kKey = "PRETTY_NAME=";
    std::string name;
    forEachLine(text, [&](std::string_view line) {
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.substr(0, kKey.size()) != kKey) return;
        // An assignment with an open quote is passed over and the name from an earlier one stays.
        if (auto value = shellValue(line.substr(kKey.size()))) name = std::move(*value);
    });
    return name;
}

std::string ParseCmdlineArgv0(std::string_view text)
{
    return std::string(text.substr(0, text.find('\0')));
}

std::string_view WithoutDeletedMark(std::string_view path)
{
    constexpr std::string_view kDeleted = " (deleted)";
    // One mark is removed at most, so a removed file whose own name ends in " (deleted)" keeps
    // that part.
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return path;
}

std::string ExecutableBaseName(std::string_view path)
{
    // The mark goes first, so "/usr/bin/app (deleted)" gives "app". A path ending in '/' gives an
    // empty name.
    path = WithoutDeletedMark(path);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<KernelVersion> ParseKernelRelease(std::string_view release)
{
    const char* const end = release.data() + release.size();
    KernelVersion version;
    auto [dot, error] = std::from_chars(release.data(), end, version.major);
    // Testing for the end before reading *dot keeps a release of just "6" from being read past its
    // last character.
    if (error != std::errc() || dot == end || *dot != '.') return std::nullopt;
    auto [rest, minorError] = std::from_chars(dot + 1, end, version.minor);
    if (minorError != std::errc() || rest == dot + 1) return std::nullopt;
    return version;
}

std::string ArchitectureName(std::string_view machine)
{
    if (machine == "x86_64" || machine == "amd64") return "x86_64";
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    // The prefix takes names such as "armv7l"; "arm64" has to be matched before it or it would be
    // reported as "arm".
    if (machine.substr(0, 3) == "arm") return "arm";
    // Accepts "i386" to "i686".
    if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
        machine.substr(2) == "86")
        return "x86";
    return "";
}

}  // namespace dorn::os
