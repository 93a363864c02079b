#pragma once

// Parsers of the texts the kernel and the distribution publish under /proc, /sys and
// /etc. Each takes the whole text as it was read and trusts nothing in it: a field that
// is missing, not a number or out of range gives an empty result rather than a guess.
// A process writes its own cmdline, so these also run over hostile text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/dorn_export.h"

namespace dorn::os {

// The aggregate counters of the "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
    uint64_t idle = 0;   // idle + iowait
    uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
    bool operator==(const CpuTimes&) const = default;
};
// Needs at least the four oldest fields (user, nice, system, idle); later ones that are
// missing count 0. guest and guest_nice are already inside user and nice.
DORN_API std::optional<CpuTimes> ParseProcStat(std::string_view text);

// The "<key>: <number> kB" fields of /proc/meminfo and /proc/<pid>/status.
DORN_API std::optional<uint64_t> ParseKiBField(std::string_view text, std::string_view key);

// The effective uid: the second of the four numbers of the "Uid:" line of
// /proc/<pid>/status (real, effective, saved, file system).
DORN_API std::optional<uint32_t> ParseStatusEffectiveUid(std::string_view text);

struct MemInfo {
    uint64_t totalKiB = 0;      // MemTotal
    uint64_t availableKiB = 0;  // MemAvailable
    bool operator==(const MemInfo&) const = default;
};
DORN_API std::optional<MemInfo> ParseMeminfo(std::string_view text);

// One mounted block device of /proc/self/mounts (fstab octal escapes undone).
struct Mount {
    std::string device;
    std::string directory;
    bool operator==(const Mount&) const = default;
};
// The mounts whose source is under "/dev/", each device once (its first mount point), in
// the order of the text.
DORN_API std::vector<Mount> ParseDeviceMounts(std::string_view text);

// The value of PRETTY_NAME in an os-release text (shell-style quoting undone; the last
// assignment wins); empty when there is none.
DORN_API std::string ParseOsReleaseName(std::string_view text);

// The first NUL-terminated entry of a cmdline text (the whole text when it has no NUL).
DORN_API std::string ParseCmdlineArgv0(std::string_view text);

// An executable's path without the " (deleted)" that /proc adds to the link of a
// removed file.
DORN_API std::string_view WithoutDeletedMark(std::string_view path);
// The file name of an executable's path: the part after the last '/', without the mark.
DORN_API std::string ExecutableBaseName(std::string_view path);

struct KernelVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    bool operator==(const KernelVersion&) const = default;
};
// "<major>.<minor>" at the start of a uname release such as "6.1.0-18-amd64".
DORN_API std::optional<KernelVersion> ParseKernelRelease(std::string_view release);

// The architecture name of a uname machine: "x86_64", "arm64", "arm", "x86" or "".
DORN_API std::string ArchitectureName(std::string_view machine);

}  // namespace dorn::os
