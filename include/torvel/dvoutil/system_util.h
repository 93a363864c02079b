#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dvoutil {

struct CpuInfo {
    uint32_t coreCount = 0;  // physical cores
    uint32_t mhz = 0;        // nominal clock of processor 0
};

struct ComputerInfo {
    std::u16string manufacturer;
    std::u16string model;
};

// Megabytes of 2^20 bytes.
struct DiskSpace {
    double totalMB = 0;
    double freeMB = 0;
};

// Megabytes of 2^20 bytes, the fraction dropped.
struct MemoryStatus {
    uint32_t processMB = 0;  // resident set of this process
    uint32_t usedMB = 0;     // physical memory in use (installed minus available)
    uint32_t totalMB = 0;    // physical memory installed
};

// The kernel's version and the distribution's name.
struct OSVersion {
    uint32_t minor = 0;
    uint32_t major = 0;
    std::u16string name;
};

// The policy of the IPC layer's shared objects: only this user reaches them. Objects
// are created with `mode`, must be owned by `ownerUid` and carry no other permission
// bit, and their names start with `namePrefix`. An object that fails a check is refused;
// there is no fallback to weaker rights.
struct SecurityAttributes {
    uint32_t mode = 0;
    uint32_t ownerUid = 0;
    std::string namePrefix;
};

// Machine and process queries, thread names, the IPC object policy, and starting and
// stopping programs. Static operations that may run on any thread; none throws. Failures
// give the empty or zero result of each operation and log under "DVOUtility".
class TORVEL_API SystemUtil {
public:
    // Display power is not this library's to hold on this platform: an info line only.
    static void disableScreenSleep(bool disable);

    // "x86_64", "arm64", "arm", "x86", or "" for another machine.
    static std::u16string getCpuArchitecture();
    static CpuInfo getCpuInfo();
    // Percent busy since the previous call of any caller (the first call: since boot);
    // -1 when the counters cannot be read or no tick has passed since the previous call.
    static float getCpuUsage();
    static std::u16string getInMeetingWindowClassName();
    static ComputerInfo getComputerInfo();

    // Records the path of the loaded object (program or library) holding the address.
    static void setModule(const void* addressInModule);
    // The recorded path; "" until setModule.
    static std::u16string getModulePath();
    // The folder (up to the last '/', without it) and the whole path of the loaded object
    // named by its file name ("libtorvel.so.0") or path; "" when none is loaded so.
    static std::u16string getModuleDirectory(const std::u16string& module);
    static std::u16string getModuleFileName(const std::u16string& module);
    // This program's file name and folder.
    static std::u16string getProcessPath();
    static std::u16string getProcessDirectory();

    static uint32_t getCurrentProcessId();
    static uint64_t getCurrentProcessId64();
    // UTF-8 name of the effective user.
    static std::string getCurrentUserName();
    // The variable's value; "" when it is not set or empty.
    static std::u16string getEnvironmentVariable(const std::u16string& name);
    // $TMPDIR, else "/tmp/"; always ending in '/'.
    static std::u16string getTempPath();

    static DiskSpace getDiskSpace();
    static MemoryStatus getMemoryStatus();
    static OSVersion getOSVersion();
    // Appends one entry per graphics card to each list. Driver versions are not known
    // here: each is 0.
    static void getGpuInfo(std::vector<std::string>& names, std::vector<uint32_t>& memoryMB,
                           std::vector<uint64_t>* driverVersions = nullptr);
    // The hardware address ("00-1A-2B-3C-4D-5E") of the interface holding the IPv4 or
    // IPv6 address; "" for the loopback, an all-zero address or an address nobody holds.
    static std::string getMACAddress(const std::string& address);

    // The policy, made at the first call and the same object until freeSecurityAttributes.
    static const SecurityAttributes* createSecurityAttributes();
    static void freeSecurityAttributes();

    static std::u16string getSiblingInstallPath();
    static bool isSiblingInstalled();
    // Whether a process whose executable name contains the sibling host's name, in any
    // case, is running.
    static bool findHostProcess();
    // Whether process `processId` runs as this user and its executable file name equals
    // `name` without regard to ASCII case.
    static bool isPeerProcessValid(const std::u16string& name, uint32_t processId);
    // The kernel keeps the first 15 bytes, cut at a character boundary.
    static void setCurrentThreadName(const std::string& name);

    // Starts `application` (a path; no search, no shell) with each element of `arguments`
    // as one argv entry after argv[0] = `application`, unchanged: nothing is joined or
    // parsed again. The child runs with the real ids of this process (raised effective
    // ids are not passed on) and only descriptors 0-2; it is reaped when it ends. True
    // when it was started.
    static bool launchProcess(const std::u16string& application,
                              const std::vector<std::u16string>& arguments);
    // Kills (SIGKILL) process `processId` when its executable file name is exactly
    // `executable`. True when nothing matched or the match was killed; false when the
    // process table cannot be read or a match could not be killed.
    static bool killProcess(const std::u16string& executable, uint32_t processId);
};

}  // namespace dvoutil
