// The queries on this machine, checked against what other programs and the kernel's own
// files say.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <torvel/dvoutil/system_util.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "dvoutil/string_util.h"
#include "hostutil/process_test_support.h"
#include "hostutil/thread_name_cases.h"
#include "hostutil/user_identity.h"
#include "support/log_capture.h"

namespace dvoutil {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Returns what the command prints to standard output, without the newlines at the end. The exit
// status is not looked at: a command that can't run gives an empty text, so callers must compare
// or check the result.
std::string runCommand(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Reads until the end instead of asking for the size first, since files in /proc report a size of
// 0. A file that can't be opened gives an empty text.
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::u16string wide(const std::string& text)
{
    return StringUtil::utf8toUnicode(text);
}

TEST(SystemUtilLive, ProcessPathAndFolder)
{
    // The name the program was started with is made absolute and freed of links. This works when
    // the test is started by a path, and as long as the working directory hasn't changed since.
    const fs::path program = fs::canonical(program_invocation_name);
    // In spite of its name, getProcessPath gives the file name alone. The folder comes from the
    // call after it.
    EXPECT_EQ(SystemUtil::getProcessPath(), wide(program.filename().string()));
    EXPECT_EQ(SystemUtil::getProcessDirectory(), wide(program.parent_path().string()));
    // The id as /proc names this process.
    EXPECT_EQ(std::to_string(SystemUtil::getCurrentProcessId()), fs::read_symlink("/proc/self").string());
    EXPECT_EQ(SystemUtil::getCurrentProcessId64(), SystemUtil::getCurrentProcessId());
}

TEST(SystemUtilLive, LoadedModulesByNameOrPath)
{
    // The C library as the kernel's map of this process names it.
    std::string mapped;
    std::istringstream maps(readText("/proc/self/maps"));
    // The fields before the path in a line of the map hold no slash, so the first one starts the
    // path. The library is mapped in several pieces, and the loop ends once the first has been
    // found.
    for (std::string line; std::getline(maps, line) && mapped.empty();)
        if (const size_t at = line.find('/'); at != std::string::npos && line.ends_with("/libc.so.6"))
            mapped = line.substr(at);
    // Nothing can be compared without the mapped path, and resolving an empty one below would
    // throw.
    ASSERT_FALSE(mapped.empty());
    const std::u16string path = SystemUtil::getModuleFileName(u"libc.so.6");
    ASSERT_FALSE(path.empty());
    // The loader may know the library through a linked folder, such as /lib for /usr/lib, so both
    // sides are resolved before they are compared.
    EXPECT_EQ(fs::canonical(StringUtil::unicodetoUtf8(path)), fs::canonical(mapped));
    // A full path is accepted in place of a name and comes back unchanged.
    EXPECT_EQ(SystemUtil::getModuleFileName(path), path);
    EXPECT_EQ(SystemUtil::getModuleDirectory(u"libc.so.6"),
              wide(fs::path(StringUtil::unicodetoUtf8(path)).parent_path()));
    // The program by its file name, as the module of the executable.
    EXPECT_EQ(SystemUtil::getModuleFileName(SystemUtil::getProcessPath()),
              wide(fs::canonical(program_invocation_name)));

    // The match is exact: another case or a shorter name finds nothing. The last entry is built
    // with the "s" suffix, so its NUL and the "x" after it belong to the name. A lookup that
    // stopped at the NUL would find the C library.
    for (const std::u16string& missing :
         {u"libnot-loaded-here.so"s, u"LIBC.SO.6"s, u"libc.so"s, u""s, u"libc.so.6\0x"s})
        EXPECT_TRUE(SystemUtil::getModuleFileName(missing).empty()) << StringUtil::unicodetoUtf8(missing);
    EXPECT_TRUE(SystemUtil::getModuleDirectory(u"libnot-loaded-here.so").empty());
}

// Its address lies in the test program itself, in contrast to getpid, which belongs to the C
// library. The value returned has no meaning.
int inThisProgram()
{
    return 1;
}

// The recorded module goes from none to the C library, then to this program and back to none. The
// first failed check keeps "ok" false to the end, which turns into exit code 1. Leaving through
// _exit skips the cleanup of the test program inside the child.
TEST(SystemUtilLive, ModuleRecordedBySetModule)
{
    // This style starts the program anew for the child instead of just forking it, so a module
    // recorded by another test can't be inherited. The first check, that no path is set, depends
    // on it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: nothing has recorded a module yet.
    EXPECT_EXIT(
        {
            bool ok = SystemUtil::getModulePath().empty();
            SystemUtil::setModule(reinterpret_cast<const void*>(&::getpid));
            ok = ok && SystemUtil::getModulePath() == SystemUtil::getModuleFileName(u"libc.so.6");
            SystemUtil::setModule(reinterpret_cast<const void*>(&inThisProgram));
            ok = ok && SystemUtil::getModulePath() == wide(fs::canonical(program_invocation_name));
            SystemUtil::setModule(nullptr);
            ok = ok && SystemUtil::getModulePath().empty();
            ::_exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SystemUtilLive, HardwareAddressAgainstSysfs)
{
    for (const char* none : {"127.0.0.1", "::1", "192.0.2.1", "", "not an address"})
        EXPECT_EQ(SystemUtil::getMACAddress(none), "") << none;

    // Each interface's IPv4 address as the interface ioctl reports it.
    size_t checked = 0;
    // The socket sends nothing. It merely gives the ioctl below a descriptor to work on.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
        const std::string name = entry.path().filename();
        std::string mac = readText(entry.path() / "address");
        while (!mac.empty() && mac.back() == '\n') mac.pop_back();
        ifreq request{};
        // A name needs room for its closing NUL, so one of IFNAMSIZ characters or more is passed
        // over. The copy below writes no NUL itself and relies on the zeroed request. An entry
        // with no address file reads as empty and is skipped as well.
        if (name.size() >= IFNAMSIZ || mac.empty() || mac == "00:00:00:00:00:00") continue;
        name.copy(request.ifr_name, name.size());
        // The call fails for an interface without an IPv4 address, which is no error here.
        if (::ioctl(probe, SIOCGIFADDR, &request) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr, text,
                    sizeof(text));
        // Brings the kernel's form into that of the query: 02:fc:00:00:00:01 becomes
        // 02-FC-00-00-00-01.
        for (char& c : mac) c = c == ':' ? '-' : StringUtil::toUpperByte(c);
        EXPECT_EQ(SystemUtil::getMACAddress(text), mac) << name << " " << text;
        ++checked;
    }
    ::close(probe);
    // Without this the test would pass on a machine where the loop had compared nothing.
    if (checked == 0) GTEST_SKIP() << "no interface with an IPv4 and a hardware address here";
}

// The name the kernel keeps for a thread of this process.
std::string threadName(pid_t tid)
{
    // The entry exists while the thread runs, so callers must read the name before the thread
    // ends. That is why the tests call this from inside the thread they name.
    std::string name = readText("/proc/self/task/" + std::to_string(tid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

TEST(SystemUtilLive, ThreadNamesReadBack)
{
    for (const auto& c : threadnametest::kCases) {
        std::string seen;
        // Each name is set in a thread of its own, so the one running the tests keeps its name.
        // "seen" is written there and read after the join, which makes the access safe without a
        // lock.
        std::thread([&] {
            SystemUtil::setCurrentThreadName(c.name);
            // The folder in /proc is named after the kernel's thread id, not the handle that the
            // thread library uses.
            seen = threadName(static_cast<pid_t>(::syscall(SYS_gettid)));
        }).join();
        // Linux keeps at most 15 bytes of a thread name, so the expected text can be shorter than
        // the one that was set.
        EXPECT_EQ(seen, c.kept);
    }
    // An empty name is only logged.
    std::string before, after;
    testsupport::FreshLogCapture log;
    std::thread([&] {
        SystemUtil::setCurrentThreadName("kept-name");
        before = threadName(static_cast<pid_t>(::syscall(SYS_gettid)));
        SystemUtil::setCurrentThreadName("");
        after = threadName(static_cast<pid_t>(::syscall(SYS_gettid)));
    }).join();
    EXPECT_EQ(after, before);
    // The comparison covers the whole log: setting "kept-name" must leave no line, and the empty
    // name leaves exactly one.
    EXPECT_EQ(log.Lines(),
              (std::vector<testsupport::LogLine>{
                  {2, "DVOUtility", "dvoutil::SystemUtil::setCurrentThreadName, thread name empty"}}));
}

TEST(SystemUtilLive, OwnerOnlyPolicyMadeOnceUntilFreed)
{
    // SystemUtil owns the object and hands out the same pointer until it is freed. After that
    // "first" dangles and must not be read again.
    const SecurityAttributes* first = SystemUtil::createSecurityAttributes();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SystemUtil::createSecurityAttributes(), first);
    EXPECT_EQ(first->mode, 0600u);
    EXPECT_EQ(first->ownerUid, ::geteuid());
    // For a user id of 1000 the prefix is "u1000.", which keeps the names of different users
    // apart.
    EXPECT_EQ(first->namePrefix, "u" + std::to_string(::geteuid()) + ".");
    SystemUtil::freeSecurityAttributes();
    // The second call finds nothing left to free and must simply return.
    SystemUtil::freeSecurityAttributes();
    // The new pointer is not compared with the old one, because the allocator may well hand out
    // the same address again.
    const SecurityAttributes* again = SystemUtil::createSecurityAttributes();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->mode, 0600u);
    SystemUtil::freeSecurityAttributes();
}

TEST(SystemUtilLive, PolicyAndIdentityFollowTheEffectiveUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running as nobody needs root";
    const auto nobody = processtest::Nobody();
    ASSERT_TRUE(nobody);
    // Changing the user would spoil every test that follows, so it happens in a child and just the
    // verdict comes back.
    EXPECT_TRUE(processtest::RunInChild([&] {
        // A policy made before the change would still carry the id of root, so it is dropped first
        // and made again as the new user. With the user id 65534 the prefix must be "u65534." and
        // the identity "S-1-22-1-65534".
        SystemUtil::freeSecurityAttributes();
        if (!processtest::BecomeUser(*nobody)) return false;
        const SecurityAttributes* policy = SystemUtil::createSecurityAttributes();
        return policy && policy->ownerUid == nobody->uid &&
               policy->namePrefix == "u" + std::to_string(nobody->uid) + "." &&
               SystemUtil::getCurrentUserName() == "nobody" &&
               detail::userSidText() == "S-1-22-1-" + std::to_string(nobody->uid);
    }));
}

// Puts an environment variable back as it was when the scope ends, also when a failed assertion
// leaves the test early.
class ScopedVariable {
public:
    explicit ScopedVariable(const char* name) : m_name(name)
    {
        // The text is copied at once, because a later setenv may invalidate the pointer from
        // getenv. With no value the optional stays empty, which keeps "unset" distinct from "set
        // to nothing".
        if (const char* value = std::getenv(name)) m_saved = value;
    }
    ~ScopedVariable()
    {
        if (m_saved)
            ::setenv(m_name, m_saved->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // The pointer is kept without a copy, so the name must outlive the object. The string literals
    // used here do.
    const char* m_name;
    std::optional<std::string> m_saved;
};

TEST(SystemUtilLive, TemporaryFolderAndEnvironment)
{
    // Must stand before the first change to TMPDIR, or the value of a test case would be saved as
    // the original.
    ScopedVariable tmpdir("TMPDIR");
    struct Case {
        const char* value;  // nullptr: unset
        const char16_t* path;
    };
    // Unset and empty both lead to /tmp/. The result ends in one slash: it is added to /var/tmp
    // and not doubled for /scratch/.
    const Case cases[] = {
        {nullptr, u"/tmp/"}, {"", u"/tmp/"}, {"/var/tmp", u"/var/tmp/"}, {"/scratch/", u"/scratch/"}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("TMPDIR", c.value, 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_EQ(SystemUtil::getTempPath(), c.path) << (c.value ? c.value : "unset");
    }

    ScopedVariable variable("TORVEL_TEST_SYSTEM_VARIABLE");
    ::setenv("TORVEL_TEST_SYSTEM_VARIABLE", "v\xC3\xA4rde with blank", 1);
    EXPECT_EQ(SystemUtil::getEnvironmentVariable(u"TORVEL_TEST_SYSTEM_VARIABLE"), u"v\u00E4rde with blank");
    // The part before the NUL names a variable that is set at this point. An empty result shows
    // that the name is not cut there and looked up.
    EXPECT_EQ(SystemUtil::getEnvironmentVariable(u"TORVEL_TEST_SYSTEM_VARIABLE\0PATH"s), u"");
    ::setenv("TORVEL_TEST_SYSTEM_VARIABLE", "", 1);
    // An empty variable and a missing one look the same to the caller, as the lines after this
    // show.
    EXPECT_EQ(SystemUtil::getEnvironmentVariable(u"TORVEL_TEST_SYSTEM_VARIABLE"), u"");
    ::unsetenv("TORVEL_TEST_SYSTEM_VARIABLE");
    EXPECT_EQ(SystemUtil::getEnvironmentVariable(u"TORVEL_TEST_SYSTEM_VARIABLE"), u"");
    EXPECT_EQ(SystemUtil::getEnvironmentVariable(u""), u"");
}

TEST(SystemUtilLive, UserName)
{
    // The command prints the name of the effective user, the same one the policy test above checks
    // after a change of user.
    EXPECT_EQ(SystemUtil::getCurrentUserName(), runCommand("id -un"));
}

TEST(SystemUtilLive, MachineFiguresAgreeWithOtherTools)
{
    // lscpu lists one line per logical processor with its core and socket.
    std::set<std::string> cores;
    // Hyper-threads of one core print the same line, and the set merges them: "0,0", "1,0", "0,0"
    // and "1,0" give 2 cores. Lines beginning with # are the heading.
    std::istringstream lines(runCommand("lscpu -p=CORE,SOCKET"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') cores.insert(line);
    // Also catches a machine without lscpu, where the output is empty.
    ASSERT_FALSE(cores.empty());
    EXPECT_EQ(SystemUtil::getCpuInfo().coreCount, cores.size());

    // Ties the test to systems with dpkg. Its names differ from those of the query, and both
    // 32-bit ARM variants map to the same one.
    const std::string arch = runCommand("dpkg --print-architecture");
    const std::map<std::string, std::u16string> names = {
        {"amd64", u"x86_64"}, {"arm64", u"arm64"}, {"armhf", u"arm"}, {"armel", u"arm"}, {"i386", u"x86"}};
    // An architecture not in the table fails here with its name in the message, before the lookup
    // below would throw.
    ASSERT_TRUE(names.count(arch)) << arch;
    EXPECT_EQ(SystemUtil::getCpuArchitecture(), names.at(arch));

    const OSVersion version = SystemUtil::getOSVersion();
    EXPECT_EQ(version.name,
              wide(runCommand("/usr/bin/python3 -c \"import platform; "
                              "print(platform.freedesktop_os_release().get('PRETTY_NAME', ''))\"")));
    // The first two parts of the kernel release are compared: 6.1.0-18-amd64 gives "6.1".
    EXPECT_EQ(
        std::to_string(version.major) + "." + std::to_string(version.minor),
        runCommand(
            "/usr/bin/python3 -c \"import platform; print('.'.join(platform.release().split('.')[:2]))\""));

    // Memory changes from one moment to the next, so limits and relations are checked instead of
    // exact figures.
    const MemoryStatus memory = SystemUtil::getMemoryStatus();
    EXPECT_GT(memory.totalMB, 0u);
    EXPECT_LE(memory.usedMB, memory.totalMB);
    EXPECT_GT(memory.processMB, 0u);
    EXPECT_LT(memory.processMB, memory.totalMB);

    const DiskSpace disk = SystemUtil::getDiskSpace();
    EXPECT_LE(disk.freeMB, disk.totalMB);

    const float load = SystemUtil::getCpuUsage();
    // -1 is a valid answer on a live machine, for example when no tick has passed since an earlier
    // reading.
    EXPECT_TRUE(load == -1.0f || (load >= 0.0f && load <= 100.0f)) << load;

    // One entry per DRM card (none on most servers); lists are only appended to.
    size_t cards = 0;
    std::error_code error;
    // With the error code, a machine without this folder ends the loop at once with 0 cards
    // instead of throwing.
    for (fs::directory_iterator it("/sys/class/drm", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        // Adds 1 for "card" followed by digits alone. "card0" counts, while "card0-DP-1",
        // "renderD128" and a bare "card" do not.
        cards += name.size() > 4 && name.rfind("card", 0) == 0 &&
                 name.find_first_not_of("0123456789", 4) == std::string::npos;
    }
    std::vector<std::string> gpuNames{"kept"};
    std::vector<uint32_t> gpuMemory{1};
    SystemUtil::getGpuInfo(gpuNames, gpuMemory);
    // Both lists began with one entry, which must still be there in addition to one for each card.
    EXPECT_EQ(gpuNames.size(), 1 + cards);
    EXPECT_EQ(gpuMemory.size(), 1 + cards);
}

TEST(SystemUtilLive, ScreenSleepIsOnlyLogged)
{
    testsupport::FreshLogCapture log;
    SystemUtil::disableScreenSleep(true);
    SystemUtil::disableScreenSleep(false);
    // Two calls, two lines. The check stops the test on a different count, so the access to the
    // first line below stays within bounds.
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].level, 1u);
    EXPECT_EQ(log.Count("SystemUtil::disableScreenSleep, disable=TRUE", 1), 1u);
    EXPECT_EQ(log.Count("SystemUtil::disableScreenSleep, disable=FALSE", 1), 1u);
}

}  // namespace
}  // namespace dvoutil
