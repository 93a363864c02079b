/*
 * Reads process facts from the proc file system. Listing and reading both accept a root, so a tree
 * of plain files can stand in for the real /proc. The path lookup for the running program itself
 * uses the live system only. Nothing is cached; a listed id may be gone by the time it is read,
 * which then yields nullopt.
 */
#include "os/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "os/proc_text.h"
#include "os/system_info.h"

namespace dorn::os {

namespace {

// readlinkat writes no terminating NUL, so the string is built from the returned length. Failure
// becomes an empty string, which ReadProcess takes as its cue to try "cmdline".
std::string readLinkAt(int folder, const char* name)
{
    char buffer[4096];
    const ssize_t n = ::readlinkat(folder, name, buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<uint32_t> ListProcessIds(const std::string& root)
{
    std::vector<uint32_t> ids;
    std::error_code error;
    // An error while opening or advancing ends the loop and keeps the ids gathered so far.
    for (std::filesystem::directory_iterator it(UnderRoot(root, "/proc"), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        uint32_t id = 0;
        const auto [last, bad] = std::from_chars(name.data(), name.data() + name.size(), id);
        // The whole name must be digits that fit 32 bits: "12ab" parses as 12 but stops at 'a', so
        // it is skipped.
        if (bad == std::errc() && last == name.data() + name.size()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<ProcessIdentity> ReadProcess(uint32_t pid, const std::string& root)
{
    const std::string folder = UnderRoot(root, "/proc/" + std::to_string(pid));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<ProcessIdentity> identity;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        const auto status = ReadSmallFileAt(fd, "status");
        const auto effective = status ? ParseStatusEffectiveUid(*status) : std::nullopt;
        identity =
            ProcessIdentity{effective.value_or(info.st_uid), ExecutableBaseName(readLinkAt(fd, "exe"))};
        // A missing "cmdline" counts as empty text; only a failed open or fstat gives nullopt.
        if (identity->name.empty())
            identity->name =
                ExecutableBaseName(ParseCmdlineArgv0(ReadSmallFileAt(fd, "cmdline").value_or("")));
    }
    ::close(fd);
    return identity;
}

std::string ExecutablePath()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (n <= 0) return {};
    return std::string(WithoutDeletedMark(std::string_view(buffer, static_cast<size_t>(n))));
}

}  // namespace dorn::os
