/*
 * Answers questions about the host and this process, such as hardware, memory, disk, system
 * version, paths, user and network card. The machine queries pass "/" to a detail function, which
 * reads through dorn::os and packs the figures into the public structs, so the same code can run
 * over another root. Text is handled as UTF-8 inside and widened to UTF-16 where the interface
 * asks for it. The module path and the security attributes are process-wide records, each behind
 * its own mutex, and settings are loaded once into function-local statics.
 */
#include <torvel/dvoutil/system_util.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/string_util.h"
#include "dvoutil/to_string.h"
#include "hostutil/native_file.h"
#include "hostutil/settings.h"
#include "hostutil/system_util_detail.h"
#include "hostutil/user_identity.h"
#include "os/module_path.h"
#include "os/proc_text.h"
#include "os/process_table.h"
#include "os/system_info.h"

namespace dvoutil {

namespace {

constexpr char kRoot[] = "/";

const LoggerUtil& logger()
{
    return LoggerUtil::getLogger("DVOUtility");
}

std::u16string wide(const std::string& text)
{
    return StringUtil::utf8toUnicode(text);
}

// The shift by ten turns KiB into MiB and rounds down, so 2047 gives 1. A figure beyond 32 bits
// stays at UINT32_MAX instead of wrapping round to a small number.
uint32_t clampedMB(uint64_t kib)
{
    return static_cast<uint32_t>(std::min<uint64_t>(kib >> 10, UINT32_MAX));
}

// The part of a path before its last '/' (the whole path when it has none).
std::string folderOf(const std::string& path)
{
    // A file directly under the root gives an empty text: in "/app" the slash is at 0 and nothing
    // stands before it.
    return path.substr(0, path.rfind('/'));
}

// The path that setModule stores and the mutex that guards it. Readers copy the path under the
// lock, so no reference to it leaves this file.
struct ModuleRecord {
    std::mutex mutex;
    std::u16string path;
};
ModuleRecord& moduleRecord()
{
    static ModuleRecord record;
    return record;
}

// Owns the attributes that createSecurityAttributes hands out as a plain pointer, so resetting the
// unique_ptr ends the life of what callers hold.
struct PolicyRecord {
    std::mutex mutex;
    std::unique_ptr<SecurityAttributes> attributes;
};
PolicyRecord& policyRecord()
{
    static PolicyRecord record;
    return record;
}

}  // namespace

CpuInfo detail::cpuInfo(const std::string& root)
{
    const auto topology = dorn::os::ReadCpuTopology(root);
    return {topology.coreCount, topology.mhz};
}

ComputerInfo detail::computerInfo(const std::string& root)
{
    const auto names = dorn::os::ReadDmiNames(root);
    return {wide(names.vendor), wide(names.product)};
}

DiskSpace detail::diskSpace(const std::string& root)
{
    const auto totals = dorn::os::ReadDiskSpace(root);
    return {totals.totalMB, totals.freeMB};
}

MemoryStatus detail::memoryStatus(const std::string& root)
{
    const auto figures = dorn::os::ReadMemory(root);
    if (!figures) return {};
    // Available memory is capped at the total before the subtraction, because the unsigned
    // difference would wrap otherwise: a total of 1000 with 1200 available gives 0 used.
    const uint64_t used = figures->totalKiB - std::min(figures->availableKiB, figures->totalKiB);
    return {clampedMB(figures->residentKiB), clampedMB(used), clampedMB(figures->totalKiB)};
}

OSVersion detail::osVersion(const std::string& root, const std::string& kernelRelease)
{
    const auto version = dorn::os::ParseKernelRelease(kernelRelease);
    // A release text that does not parse gives a default OSVersion, and the system name is then
    // not read either.
    if (!version) return {};
    // Minor stands before major: the values are passed by position, so the order must match what
    // OSVersion expects.
    return {version->minor, version->major, wide(dorn::os::ReadOsReleaseName(root))};
}

// Appends to the caller's vectors without clearing them. Each card adds one entry to each vector,
// so equal indexes belong to the same card as long as the vectors came in with equal sizes.
void detail::gpuInfo(const std::string& root, std::vector<std::string>& names,
                     std::vector<uint32_t>& memoryMB, std::vector<uint64_t>* driverVersions)
{
    for (const auto& card : dorn::os::ReadGpuCards(root)) {
        names.push_back(card.name);
        memoryMB.push_back(card.memoryMB);
        // The version is a fixed 0 that keeps this vector as long as the other two.
        if (driverVersions) driverVersions->push_back(0);
    }
}

// Returns the hardware address of the first interface that carries the given address. The
// comparison is on the exact text, so another spelling of the same address does not match.
std::string detail::macAddressOf(const dorn::os::NetworkInterfaces& interfaces, const std::string& address)
{
    if (address.empty()) return {};
    for (const auto& candidate : interfaces.addresses) {
        // Interfaces without a physical address are passed over before the log call, so the log
        // lists just the addresses that could have matched.
        const auto hardware = interfaces.HardwareOf(candidate.interface);
        // The loopback's is all zeros: no physical address.
        if (std::all_of(hardware.begin(), hardware.end(), [](uint8_t b) { return b == 0; })) continue;
        logger().info(LogItem("dvoutil::SystemUtil::getMACAddress"),
                      LogItem(candidate.address, "szAddrName"));
        if (candidate.address == address) return dorn::os::FormatHardwareAddress(hardware);
    }
    return {};
}

void SystemUtil::disableScreenSleep(bool disable)
{
    logger().info(LogItem("SystemUtil::disableScreenSleep"), LogItem(toString(disable), "disable"),
                  LogItem("display power is left to the desktop session"));
}

std::u16string SystemUtil::getCpuArchitecture()
{
    return wide(dorn::os::ArchitectureName(dorn::os::MachineName()));
}

CpuInfo SystemUtil::getCpuInfo()
{
    return detail::cpuInfo(kRoot);
}

float SystemUtil::getCpuUsage()
{
    // One meter serves the whole process: its state carries over from call to call, and all
    // callers share it.
    static dorn::os::CpuUsageMeter meter;
    return meter.Update(dorn::os::ReadCpuTimes(kRoot));
}

std::u16string SystemUtil::getInMeetingWindowClassName()
{
    // Loaded on the first call and kept until exit, so a later change of the setting is not seen.
    static const std::u16string name =
        wide(settings::load(settings::kMeetingWindowClass, settings::parseNonEmptyText));
    return name;
}

ComputerInfo SystemUtil::getComputerInfo()
{
    return detail::computerInfo(kRoot);
}

void SystemUtil::setModule(const void* addressInModule)
{
    // The path is looked up before the lock is taken, which leaves just the move inside it.
    std::u16string path = wide(dorn::os::ModulePathOf(addressInModule));
    auto& record = moduleRecord();
    std::lock_guard lock(record.mutex);
    record.path = std::move(path);
}

// Gives a copy made under the lock; it is empty until setModule has stored a path.
std::u16string SystemUtil::getModulePath()
{
    auto& record = moduleRecord();
    std::lock_guard lock(record.mutex);
    return record.path;
}

std::u16string SystemUtil::getModuleDirectory(const std::u16string& module)
{
    const auto native = detail::nativePath(module);
    return native ? wide(folderOf(dorn::os::LoadedModulePath(*native))) : std::u16string();
}

std::u16string SystemUtil::getModuleFileName(const std::u16string& module)
{
    const auto native = detail::nativePath(module);
    return native ? wide(dorn::os::LoadedModulePath(*native)) : std::u16string();
}

// Gives the file name alone: "/opt/app/tool" yields "tool", while getProcessDirectory yields
// "/opt/app". A path without a slash yields an empty text here.
std::u16string SystemUtil::getProcessPath()
{
    const std::string path = dorn::os::ExecutablePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::u16string() : wide(path.substr(slash + 1));
}

std::u16string SystemUtil::getProcessDirectory()
{
    return wide(folderOf(dorn::os::ExecutablePath()));
}

uint32_t SystemUtil::getCurrentProcessId()
{
    return static_cast<uint32_t>(::getpid());
}

uint64_t SystemUtil::getCurrentProcessId64()
{
    return getCurrentProcessId();
}

std::string SystemUtil::getCurrentUserName()
{
    return detail::userName();
}

std::u16string SystemUtil::getEnvironmentVariable(const std::u16string& name)
{
    const auto native = detail::nativePath(name);
    // An empty name, or one with no native form, counts as unset. Callers cannot tell an unset
    // variable from one set to nothing, as both give an empty text.
    const char* value = native && !native->empty() ? std::getenv(native->c_str()) : nullptr;
    return value ? wide(value) : std::u16string();
}

std::u16string SystemUtil::getTempPath()
{
    const char* folder = std::getenv("TMPDIR");
    // The result ends in '/', so a file name can be appended directly: TMPDIR=/var/tmp gives
    // "/var/tmp/". The test for an empty value also keeps path.back() below valid.
    std::string path = folder && folder[0] != '\0' ? folder : "/tmp/";
    if (path.back() != '/') path.push_back('/');
    return wide(path);
}

DiskSpace SystemUtil::getDiskSpace()
{
    return detail::diskSpace(kRoot);
}

MemoryStatus SystemUtil::getMemoryStatus()
{
    return detail::memoryStatus(kRoot);
}

OSVersion SystemUtil::getOSVersion()
{
    return detail::osVersion(kRoot, dorn::os::KernelRelease());
}

void SystemUtil::getGpuInfo(std::vector<std::string>& names, std::vector<uint32_t>& memoryMB,
                            std::vector<uint64_t>* driverVersions)
{
    detail::gpuInfo(kRoot, names, memoryMB, driverVersions);
}

std::string SystemUtil::getMACAddress(const std::string& address)
{
    // Tested before the interfaces are read, so an empty address costs no system query and logs no
    // error.
    if (address.empty()) return {};
    const auto interfaces = dorn::os::ReadNetworkInterfaces();
    if (!interfaces) {
        logger().error(LogItem("dvoutil::SystemUtil::getMACAddress"),
                       LogItem("ERROR on GetAdaptersAddresses,"), LogItem(toString(errno), "dwRetVal"));
        return {};
    }
    return detail::macAddressOf(*interfaces, address);
}

// Builds the attributes once and returns the same pointer until freeSecurityAttributes runs. The
// record keeps ownership: callers must not delete the object, nor use it after the free.
const SecurityAttributes* SystemUtil::createSecurityAttributes()
{
    auto& record = policyRecord();
    std::lock_guard lock(record.mutex);
    if (!record.attributes) {
        const uid_t user = ::geteuid();
        // For effective uid 1000 this holds mode 0600 (owner may read and write), user 1000 and
        // the text "u1000.".
        record.attributes.reset(new SecurityAttributes{0600, user, "u" + std::to_string(user) + "."});
    }
    return record.attributes.get();
}

// Ends the shared object for every holder, not just the caller. A second call does nothing, and
// the next create builds a new object.
void SystemUtil::freeSecurityAttributes()
{
    auto& record = policyRecord();
    std::lock_guard lock(record.mutex);
    record.attributes.reset();
}

std::u16string SystemUtil::getSiblingInstallPath()
{
    static const std::u16string path =
        wide(settings::load(settings::kSiblingInstallPath, settings::parseText));
    return path;
}

// Rests on the path cached by getSiblingInstallPath, so the answer stays the same for the life of
// the process. The path is not looked up on disk.
bool SystemUtil::isSiblingInstalled()
{
    return !getSiblingInstallPath().empty();
}

}  // namespace dvoutil
