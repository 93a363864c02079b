/*
 * Finds, checks, starts and kills other processes, and names the current thread. The two process
 * checks look through the process table under a given root, and their public forms pass "/" and
 * supply the setting or the user to compare with. Names arrive as UTF-16 and are converted first;
 * launchProcess turns down a text that has no exact UTF-8 form. Failures to launch, kill or name
 * are logged here, with the error number that dorn::os returned.
 */
#include <torvel/dvoutil/system_util.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/string_util.h"
#include "dvoutil/to_string.h"
#include "hostutil/native_file.h"
#include "hostutil/settings.h"
#include "hostutil/system_util_detail.h"
#include "os/process_control.h"
#include "os/process_table.h"
#include "os/thread_name.h"

namespace dvoutil {

namespace {

constexpr char kRoot[] = "/";
constexpr char kSetCurrentThreadName[] = "dvoutil::SystemUtil::setCurrentThreadName";

const LoggerUtil& logger()
{
    return LoggerUtil::getLogger("DVOUtility");
}

// The UTF-8 form of a text that converts back unchanged: a lone surrogate would become
// U+FFFD and name another file or pass another argument.
std::optional<std::string> exactUtf8(const std::u16string& text)
{
    std::string converted = StringUtil::unicodetoUtf8(text);
    if (StringUtil::utf8toUnicode(converted) != text) return std::nullopt;
    return converted;
}

}  // namespace

bool detail::findHostProcess(const std::string& root, const std::string& host)
{
    // Every name contains the empty text, so an empty host would match the first process that can
    // be read.
    if (host.empty()) return false;
    for (const uint32_t pid : dorn::os::ListProcessIds(root)) {
        const auto process = dorn::os::ReadProcess(pid, root);
        // A process may end between the listing and this read, so an empty result is passed over.
        // Part of the name is enough, in either case of letters: "helper" finds "MyHelper2".
        if (process && StringUtil::containsIgnoreCase(process->name, host)) return true;
    }
    return false;
}

// Stricter than findHostProcess: the whole name must match, apart from case, and the process must
// belong to the given user.
bool detail::isPeerProcessValid(const std::string& root, const std::u16string& name, uint32_t processId,
                                uid_t user)
{
    const auto native = nativePath(name);
    if (!native || native->empty()) return false;
    const auto process = dorn::os::ReadProcess(processId, root);
    // Any user may run a program of that name: only our own user's process counts.
    return process && process->owner == user && StringUtil::equalsIgnoreCase(process->name, *native);
}

bool SystemUtil::findHostProcess()
{
    // The setting is read once, but the process list is read afresh on each call.
    static const std::string host = settings::load(settings::kSiblingHost, settings::parseNonEmptyText);
    return detail::findHostProcess(kRoot, host);
}

bool SystemUtil::isPeerProcessValid(const std::u16string& name, uint32_t processId)
{
    return detail::isPeerProcessValid(kRoot, name, processId, ::geteuid());
}

void SystemUtil::setCurrentThreadName(const std::string& name)
{
    if (name.empty()) {
        logger().warning(LogItem(kSetCurrentThreadName), LogItem("thread name empty"));
        return;
    }
    // The error is the returned number, not errno, and 0 means the name was set.
    if (const int error = dorn::os::SetCurrentThreadName(name); error != 0)
        logger().error(LogItem(kSetCurrentThreadName), LogItem(name, "threadName"),
                       LogItem(toString(error), "::GetLastError()"));
}

// Starts the program only when its path and every argument convert exactly; otherwise nothing is
// launched and the error is EINVAL.
bool SystemUtil::launchProcess(const std::u16string& application,
                               const std::vector<std::u16string>& arguments)
{
    dorn::os::SpawnOutcome outcome;
    std::vector<std::string> argv;
    argv.reserve(arguments.size());
    const auto path = exactUtf8(application);
    // An argument that fails to convert is left out, which makes argv shorter than the input. The
    // size comparison below notices this: three arguments with one bad give 2 against 3.
    for (const auto& argument : arguments)
        if (const auto converted = exactUtf8(argument)) argv.push_back(*converted);
    if (path && argv.size() == arguments.size())
        outcome = dorn::os::SpawnDetached(*path, argv);
    else
        outcome.error = EINVAL;
    // A pid of 0 means failure. The info line after this is written for both results.
    if (outcome.pid == 0)
        logger().error(LogItem("SystemUtil::launchProcess: CreateProcessAsUser Failed, Error = "),
                       LogItem(toString(outcome.error), "GetLastError()"));
    logger().info(LogItem("SystemUtil::launchProcess,"), LogItem(toString(outcome.pid != 0), "bSuccess"),
                  LogItem(toString(static_cast<int>(outcome.pid)), "dwProcessId"));
    return outcome.pid != 0;
}

bool SystemUtil::killProcess(const std::u16string& executable, uint32_t processId)
{
    const auto native = detail::nativePath(executable);
    // With no native form of the name there is nothing to match, which counts as success like
    // kNoMatch below.
    if (!native) return true;
    const auto result = dorn::os::KillByNameAndId(*native, processId);
    if (result.outcome == dorn::os::KillOutcome::kFailed)
        logger().warning(LogItem("dvoutil::SystemUtil::killProcess"), LogItem("KillProcess failed"),
                         LogItem(toString(result.error), "GetLastError()"),
                         LogItem(toString(processId), "info.th32ProcessID"));
    // True means that the process was killed or that none matched. Other outcomes give false,
    // though just kFailed is logged.
    return result.outcome == dorn::os::KillOutcome::kNoMatch ||
           result.outcome == dorn::os::KillOutcome::kKilled;
}

}  // namespace dvoutil
