// The /proc, /sys and /etc text parsers over any text: a process writes its own cmdline,
// and the others must not trust the kernel's formats either.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "os/proc_text.h"
#include "os/thread_name.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto times = dorn::os::ParseProcStat(text)) Check(times->idle <= times->total);
    if (const auto memory = dorn::os::ParseMeminfo(text))
        Check(dorn::os::ParseKiBField(text, "MemTotal").has_value());
    (void)dorn::os::ParseKiBField(text, "VmRSS");
    (void)dorn::os::ParseStatusEffectiveUid(text);
    for (const auto& mount : dorn::os::ParseDeviceMounts(text)) {
        Check(mount.device.rfind("/dev/", 0) == 0);
        Check(!mount.directory.empty());
    }
    Check(dorn::os::ParseOsReleaseName(text).size() <= text.size());
    const std::string argv0 = dorn::os::ParseCmdlineArgv0(text);
    Check(argv0.size() <= text.size() && argv0.find('\0') == std::string::npos);
    const std::string name = dorn::os::ExecutableBaseName(argv0);
    Check(name.find('/') == std::string::npos);
    (void)dorn::os::ParseKernelRelease(text);
    (void)dorn::os::ArchitectureName(text);
    // The kernel keeps a name of at most 15 bytes, and a valid UTF-8 name stays valid.
    const std::string thread = dorn::os::ThreadNamePrefix(text);
    Check(thread.size() <= 15 && text.substr(0, thread.size()) == thread);
    return 0;
}
