/*
 * Collects the machine's figures from /proc, /sys, /etc, statvfs and uname and returns them as
 * small structs or strings. File paths are joined to the root by UnderRoot and contents come
 * through one bounded read loop, whose empty optional the readers turn into zero, an empty string
 * or no result. Processor and graphics figures first list numbered folders, then read one
 * attribute at a time from each. The load meter alone keeps state between calls: the previous
 * sample, guarded by a mutex.
 */
#include "os/system_info.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <utility>

namespace dorn::os {

namespace {

// 16 * 2^20 = 16777216 bytes. A file of exactly this length still passes; one byte more is
// rejected.
constexpr size_t kMaxFileBytes = 16u << 20;

std::string trimmedLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

// An unreadable file and a blank one both give "", so callers treat either as unknown.
std::string readAttribute(const std::string& path)
{
    return trimmedLine(ReadSmallFile(path).value_or(""));
}

// The whole text must be the number: "3600000" parses, while "12 kB", an empty file or a value too
// large for T gives none instead of a partial figure.
template <class T>
std::optional<T> readNumber(const std::string& path)
{
    const std::string text = readAttribute(path);
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string readLink(const std::string& path)
{
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The number N of a directory entry "<prefix>N"; none for any other name.
std::optional<uint32_t> numberedEntry(std::string_view name, std::string_view prefix)
{
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    // Digits must reach the end of the name: "cpu12" gives 12, but "cpufreq" has none and
    // "card0-DP-1" stops at the dash.
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return value;
}

// The numbered entries of a folder, ascending.
std::vector<std::pair<uint32_t, std::string>> numberedEntries(const std::string& folder,
                                                              std::string_view prefix)
{
    std::vector<std::pair<uint32_t, std::string>> found;
    std::error_code error;
    // Errors are reported through the error code, not thrown. A folder that cannot be opened
    // yields an empty list, and a failure midway keeps the entries found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (const auto n = numberedEntry(name, prefix)) found.emplace_back(*n, it->path().string());
    }
    // Pairs compare by number first, so card2 comes before card10, which a sort by name would
    // reverse.
    std::sort(found.begin(), found.end());
    return found;
}

uint64_t megabytes(uint64_t units, uint64_t unitBytes)
{
    uint64_t bytes = 0;
    // A product past 64 bits saturates instead of wrapping to a small figure. The shift then
    // rounds down: 1000 units of 4096 bytes are 4096000 bytes, which gives 3.
    if (__builtin_mul_overflow(units, unitBytes, &bytes)) bytes = UINT64_MAX;
    return bytes >> 20;
}

std::string hexId(const std::string& path)
{
    std::string text = readAttribute(path);
    if (text.rfind("0x", 0) == 0) text.erase(0, 2);
    return text;
}

}  // namespace

std::string UnderRoot(const std::string& root, std::string_view path)
{
    // Trailing slashes go first, since the path brings its own: "/" with "/proc/stat" stays
    // "/proc/stat", and "/tmp/x/" gives "/tmp/x/proc/stat".
    std::string joined = root;
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    joined.append(path);
    return joined;
}

std::optional<std::string> ReadSmallFile(const std::string& path)
{
    return ReadSmallFileAt(AT_FDCWD, path.c_str());
}

std::optional<std::string> ReadSmallFileAt(int folder, const char* name)
{
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // The size is tested before the append, so the text never grows past the limit. An
        // oversized file gives none, not its first part, which a parser could take for the whole.
        if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxFileBytes) {
            ok = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

CpuTopology ReadCpuTopology(const std::string& root)
{
    CpuTopology topology;
    // Logical processors of one physical core report the same pair and collapse here: four
    // processors with pairs (0,0), (0,0), (0,1), (0,1) count as two cores. The package is part of
    // the key because core ids may repeat between packages.
    std::set<std::pair<int64_t, int64_t>> cores;
    for (const auto& [n, folder] : numberedEntries(UnderRoot(root, "/sys/devices/system/cpu"), "cpu")) {
        const auto package = readNumber<int64_t>(folder + "/topology/physical_package_id");
        const auto core = readNumber<int64_t>(folder + "/topology/core_id");
        if (package && core) cores.emplace(*package, *core);
    }
    topology.coreCount = static_cast<uint32_t>(cores.size());
    const std::string cpufreq = UnderRoot(root, "/sys/devices/system/cpu/cpu0/cpufreq/");
    auto kHz = readNumber<uint64_t>(cpufreq + "base_frequency");
    // Not every cpufreq driver offers base_frequency; the maximum frequency then stands in. With
    // neither, mhz keeps its 0.
    if (!kHz) kHz = readNumber<uint64_t>(cpufreq + "cpuinfo_max_freq");
    if (kHz) topology.mhz = static_cast<uint32_t>(std::min<uint64_t>(*kHz / 1000, UINT32_MAX));
    return topology;
}

std::optional<CpuTimes> ReadCpuTimes(const std::string& root)
{
    const auto text = ReadSmallFile(UnderRoot(root, "/proc/stat"));
    return text ? ParseProcStat(*text) : std::nullopt;
}

float CpuUsageMeter::Update(const std::optional<CpuTimes>& now)
{
    if (!now) return -1.0f;
    std::lock_guard lock(m_mutex);
    const CpuTimes before = m_previous;
    // Returning before the store keeps the older sample, so the next call measures from there and
    // the division below never sees a zero total.
    if (now->total == before.total) return -1.0f;
    m_previous = *now;
    // Counters that went back (another boot's figures): this sample starts over.
    if (now->total < before.total || now->idle < before.idle) return -1.0f;
    // The counters are subtracted before the conversion, as a float would lose small differences
    // between large values. If total rises by 100 and idle by 60, the result is 40 percent. The
    // clamp covers idle growing by more than total.
    const float idle = static_cast<float>(now->idle - before.idle);
    const float total = static_cast<float>(now->total - before.total);
    return std::clamp((1.0f - idle / total) * 100.0f, 0.0f, 100.0f);
}

std::optional<MemoryFigures> ReadMemory(const std::string& root)
{
    const auto meminfo = ReadSmallFile(UnderRoot(root, "/proc/meminfo"));
    const auto status = ReadSmallFile(UnderRoot(root, "/proc/self/status"));
    if (!meminfo || !status) return std::nullopt;
    const auto memory = ParseMeminfo(*meminfo);
    const auto resident = ParseKiBField(*status, "VmRSS");
    if (!memory || !resident) return std::nullopt;
    return MemoryFigures{memory->totalKiB, memory->availableKiB, *resident};
}

DiskTotals ReadDiskSpace(const std::string& root)
{
    DiskTotals totals;
    const auto text = ReadSmallFile(UnderRoot(root, "/proc/self/mounts"));
    if (!text) return totals;
    for (const auto& mount : ParseDeviceMounts(*text)) {
        struct statvfs figures {};
        // A mount that cannot be queried is left out of both sums; the others still count.
        if (::statvfs(UnderRoot(root, mount.directory).c_str(), &figures) != 0) continue;
        totals.totalMB += static_cast<double>(megabytes(figures.f_blocks, figures.f_frsize));
        totals.freeMB += static_cast<double>(megabytes(figures.f_bavail, figures.f_frsize));
    }
    return totals;
}

std::string ReadOsReleaseName(const std::string& root)
{
    // The first file that can be read decides, even when it holds no name; the second is tried
    // only if the first is unreadable.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (const auto text = ReadSmallFile(UnderRoot(root, path))) return ParseOsReleaseName(*text);
    return {};
}

DmiNames ReadDmiNames(const std::string& root)
{
    const std::string folder = UnderRoot(root, "/sys/class/dmi/id/");
    return {readAttribute(folder + "sys_vendor"), readAttribute(folder + "product_name")};
}

std::vector<GpuCard> ReadGpuCards(const std::string& root)
{
    std::vector<GpuCard> cards;
    for (const auto& [n, folder] : numberedEntries(UnderRoot(root, "/sys/class/drm"), "card")) {
        const std::string device = folder + "/device/";
        std::string name = readLink(device + "driver");
        // Keeps the last component of the link target. Without a slash, or with an empty link,
        // npos + 1 wraps to 0 and nothing is erased.
        name.erase(0, name.rfind('/') + 1);
        const std::string vendor = hexId(device + "vendor");
        const std::string product = hexId(device + "device");
        // The ids are added only as a pair, for example "drv 1234:abcd", or "1234:abcd" when the
        // driver is unknown. A card with neither stays in the list with an empty name.
        if (!vendor.empty() && !product.empty()) name += (name.empty() ? "" : " ") + vendor + ":" + product;
        const auto vram = readNumber<uint64_t>(device + "mem_info_vram_total");
        cards.push_back(
            {std::move(name), static_cast<uint32_t>(std::min<uint64_t>(vram.value_or(0) >> 20, UINT32_MAX))});
    }
    return cards;
}

std::string MachineName()
{
    struct utsname names {};
    return ::uname(&names) == 0 ? std::string(names.machine) : std::string();
}

std::string KernelRelease()
{
    struct utsname names {};
    return ::uname(&names) == 0 ? std::string(names.release) : std::string();
}

}  // namespace dorn::os
