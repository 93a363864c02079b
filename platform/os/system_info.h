#pragma once

// Readers of the machine's figures. Each takes the root folder under which it finds
// /proc, /sys and /etc ("/" on the live system; a fixture tree in tests) and leaves the
// parsing to os/proc_text.h. A figure that cannot be read is 0 or empty.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/dorn_export.h"
#include "os/proc_text.h"

namespace dorn::os {

// The path of an absolute name under the root ("/" and "" leave it as it is).
DORN_API std::string UnderRoot(const std::string& root, std::string_view path);

// The whole file, or none when it cannot be opened or read. Files past 16 MiB are not
// read: nothing this layer reads comes near that.
DORN_API std::optional<std::string> ReadSmallFile(const std::string& path);
// The same for a name relative to an open folder (openat).
std::optional<std::string> ReadSmallFileAt(int folder, const char* name);

struct CpuTopology {
    uint32_t coreCount = 0;  // distinct (package, core) pairs
    uint32_t mhz = 0;        // nominal clock of processor 0
};
DORN_API CpuTopology ReadCpuTopology(const std::string& root = "/");

DORN_API std::optional<CpuTimes> ReadCpuTimes(const std::string& root = "/");

// The load between two samples of /proc/stat. Shared by every caller, so concurrent
// callers see each other's intervals (as one process-wide pair would); the pair is
// guarded, so they never see half of one.
class DORN_API CpuUsageMeter {
public:
    // Percent busy since the previous sample (the first reports the load since boot).
    // -1 when the sample is missing or no tick has passed since the previous one; the
    // previous pair then stays.
    float Update(const std::optional<CpuTimes>& now);

private:
    std::mutex m_mutex;
    CpuTimes m_previous;
};

struct MemoryFigures {
    uint64_t totalKiB = 0;
    uint64_t availableKiB = 0;
    uint64_t residentKiB = 0;  // VmRSS of this process
};
// Both /proc/meminfo and /proc/self/status must read, else none.
DORN_API std::optional<MemoryFigures> ReadMemory(const std::string& root = "/");

struct DiskTotals {
    double totalMB = 0;
    double freeMB = 0;  // space free to this (unprivileged) caller
};
// statvfs of each /dev/* mount of /proc/self/mounts, once per device, in units of 2^20
// bytes (each file system's figure rounded down before it is added).
DORN_API DiskTotals ReadDiskSpace(const std::string& root = "/");

// PRETTY_NAME of /etc/os-release, else of /usr/lib/os-release.
DORN_API std::string ReadOsReleaseName(const std::string& root = "/");

// /sys/class/dmi/id/sys_vendor and product_name, without the trailing line break.
struct DmiNames {
    std::string vendor;
    std::string product;
};
DORN_API DmiNames ReadDmiNames(const std::string& root = "/");

struct GpuCard {
    std::string name;  // "<driver> <vendor>:<device>" with what is known of both
    uint32_t memoryMB = 0;
    bool operator==(const GpuCard&) const = default;
};
// One entry per /sys/class/drm/card<N> (connectors such as card0-DP-1 are skipped), by N.
DORN_API std::vector<GpuCard> ReadGpuCards(const std::string& root = "/");

// uname's machine and release.
DORN_API std::string MachineName();
DORN_API std::string KernelRelease();

}  // namespace dorn::os
