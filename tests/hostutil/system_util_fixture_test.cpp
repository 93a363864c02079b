// The machine queries over fixture trees that stand in for /proc, /sys and /etc.

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hostutil/system_util_detail.h"
#include "os/system_info.h"
#include "support/log_capture.h"
#include "support/peers.h"

namespace dvoutil {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A temporary folder filled with files and links, removed at the end.
class FixtureTree {
public:
    // The folder exists as soon as the object does. Every test builds its own tree, so files
    // written for one case can't be seen by the next.
    FixtureTree() : m_root(testsupport::MakeTempDir("torvel-sysfix")) {}
    ~FixtureTree()
    {
        // The overload with an error code doesn't report a failed removal by throwing. An
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    // A copy would hold the same root, and whichever object died first would delete the folder
    // under the other.
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::string& root() const { return m_root; }
    // Names start with a slash, as in "/proc/stat", and are joined as plain text. With the path
    // operator "/" an absolute name would replace the root, and the test would touch the real
    // /proc.
    std::string path(const std::string& name) const { return m_root + name; }

    void file(const std::string& name, const std::string& text) const
    {
        // An output stream creates a file but no folders, so the parents must come first.
        fs::create_directories(fs::path(path(name)).parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // query on the next line reads the whole text. An existing file is replaced. Text is
        // written by its length, so NUL bytes inside it survive.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    void folder(const std::string& name) const { fs::create_directories(path(name)); }
    // The target is stored as given and need not exist. The fixtures rely on this: their links
    // point at drivers and programs that are not in the tree, and the text of the link is what
    // counts.
    void link(const std::string& name, const std::string& target) const
    {
        fs::create_directories(fs::path(path(name)).parent_path());
        fs::create_symlink(target, path(name));
    }

private:
    std::string m_root;
};

// Core ids repeat from one package to the next, so a physical core is identified by the pair and
// not by the core id alone.
struct Cpu {
    int package;
    int core;
};

// The position in the vector becomes the processor number: the third entry is written as cpu2. An
// empty vector writes nothing, not even the cpu folder.
void writeCpus(const FixtureTree& tree, const std::vector<Cpu>& cpus)
{
    for (size_t i = 0; i < cpus.size(); ++i) {
        const std::string folder = "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
        tree.file(folder + "physical_package_id", std::to_string(cpus[i].package) + "\n");
        tree.file(folder + "core_id", std::to_string(cpus[i].core) + "\n");
    }
}

TEST(SystemUtilFixture, CpuCoresAndClock)
{
    struct Case {
        const char* what;
        std::vector<Cpu> cpus;
        // The values are in kHz, as sysfs gives them, while the expected figure is in MHz: 2100000
        // becomes 2100.
        std::vector<std::pair<std::string, std::string>> cpufreq;  // cpu0/cpufreq files
        uint32_t cores;
        uint32_t mhz;
    };
    // The core count is the number of different package and core pairs. Four processors with {0,0}
    // {0,1} {0,0} {0,1} make 2 cores, while {0,0} {1,0} {0,1} {1,1} make 4 although just two core
    // ids occur. A package id of -1 is a value like the others, so two processors with {-1,0} make
    // one core. A clock that is missing or can't be read gives 0 and leaves the count alone.
    const Case cases[] = {
        {"two hyper-threads per core",
         {{0, 0}, {0, 1}, {0, 0}, {0, 1}},
         {{"base_frequency", "2100000\n"}},
         2,
         2100},
        {"two packages with the same core ids",
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
         {{"cpuinfo_max_freq", "3400000\n"}},
         4,
         3400},
        {"base frequency before the maximum",
         {{0, 0}},
         {{"base_frequency", "1800000"}, {"cpuinfo_max_freq", "4200000"}},
         1,
         1800},
        {"no cpufreq", {{0, 0}, {0, 1}}, {}, 2, 0},
        {"a clock that is no number", {{0, 0}}, {{"base_frequency", "fast\n"}}, 1, 0},
        {"a package id of -1", {{-1, 0}, {-1, 0}}, {}, 1, 0},
        {"no processors at all", {}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        FixtureTree tree;
        writeCpus(tree, c.cpus);
        // Folders that look alike but are no processors.
        tree.folder("/sys/devices/system/cpu/cpufreq/policy0");
        // This entry begins with "cpu" and even has a core_id, so a scan that checked the prefix
        // without asking for digits after it could count a core too many. The case without
        // processors shows it best, as it must still give 0.
        tree.file("/sys/devices/system/cpu/cpuidle/topology/core_id", "7\n");
        for (const auto& [name, text] : c.cpufreq)
            tree.file("/sys/devices/system/cpu/cpu0/cpufreq/" + name, text);
        const CpuInfo info = detail::cpuInfo(tree.root());
        EXPECT_EQ(info.coreCount, c.cores) << c.what;
        EXPECT_EQ(info.mhz, c.mhz) << c.what;
    }
    // A processor without topology (offline) is not counted.
    FixtureTree tree;
    writeCpus(tree, {{0, 0}});
    // The folder cpu1 matches by name but holds no topology files, so the count must stay at the
    // one core of cpu0.
    tree.folder("/sys/devices/system/cpu/cpu1");
    EXPECT_EQ(detail::cpuInfo(tree.root()).coreCount, 1u);
}

TEST(SystemUtilFixture, CpuLoadOverProcStatPairs)
{
    struct Step {
        const char* stat;  // nullptr: the file is missing
        float load;
    };
    // Fields: user nice system idle iowait irq softirq steal.
    const Step steps[] = {
        {"cpu 100 0 100 700 100 0 0 0\n", 20.0f},   // since boot: 800 idle of 1000
        {"cpu 150 0 150 750 150 0 0 0\n", 50.0f},   // +100 busy, +100 idle
        {"cpu 150 0 150 750 150 0 0 0\n", -1.0f},   // no tick passed: failure, pair kept
        {"cpu 160 0 150 800 170 0 0 0\n", 12.5f},   // against the kept pair: +10 busy, +70 idle
        {nullptr, -1.0f},                           // unreadable
        {"cpu 260 0 150 800 170 0 0 0\n", 100.0f},  // all busy since the last good pair
        {"cpu 1 0 0 1 0 0 0 0\n", -1.0f},           // counters went back: starts over
        {"cpu 2 0 0 2 0 0 0 0\n", 50.0f},
        {"garbage\n", -1.0f},
    };
    FixtureTree tree;
    // One meter serves all the steps, because it carries the last good pair from one to the next.
    // The rows therefore depend on their order: moving or removing one changes the results
    // expected after it.
    dorn::os::CpuUsageMeter meter;
    for (const auto& step : steps) {
        std::error_code ignored;
        // The file of the step before must go, or the step with a null text would read old figures
        // instead of finding nothing.
        fs::remove(tree.path("/proc/stat"), ignored);
        if (step.stat) tree.file("/proc/stat", step.stat);
        EXPECT_FLOAT_EQ(meter.Update(dorn::os::ReadCpuTimes(tree.root())), step.load)
            << (step.stat ? step.stat : "missing");
    }
}

TEST(SystemUtilFixture, MemoryFigures)
{
    struct Case {
        const char* what;
        const char* meminfo;  // nullptr: missing
        const char* status;
        MemoryStatus expected;
    };
    // Expected values stand in the order process, used, total. In the first case 52000 kB / 1024
    // is 50.8 and becomes 50, 16303528 kB becomes 15921, and total less available is 6426985 kB,
    // which becomes 6276. MemFree is set to 1 kB there, so a computation from it would show up as
    // nearly everything used. More available than installed must give 0 and not wrap round to a
    // huge unsigned number. If one needed figure is missing, all three are 0.
    const Case cases[] = {
        {"figures in MiB, fractions dropped",
         "MemTotal: 16303528 kB\nMemFree: 1 kB\nMemAvailable: 9876543 kB\n",
         "Name: x\nVmRSS:  52000 kB\n",
         {50, 6276, 15921}},
        {"more available than installed",
         "MemTotal: 2048 kB\nMemAvailable: 4096 kB\n",
         "VmRSS: 1024 kB\n",
         {1, 0, 2}},
        {"no MemAvailable", "MemTotal: 2048 kB\n", "VmRSS: 1024 kB\n", {0, 0, 0}},
        {"no VmRSS (a kernel thread's status)",
         "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n",
         "Name: x\n",
         {0, 0, 0}},
        {"no status file", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n", nullptr, {0, 0, 0}},
        {"no meminfo file", nullptr, "VmRSS: 1024 kB\n", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        FixtureTree tree;
        // A null text leaves the file out altogether, which is a different case from a file that
        // lacks the wanted line.
        if (c.meminfo) tree.file("/proc/meminfo", c.meminfo);
        if (c.status) tree.file("/proc/self/status", c.status);
        const MemoryStatus status = detail::memoryStatus(tree.root());
        EXPECT_EQ(status.processMB, c.expected.processMB) << c.what;
        EXPECT_EQ(status.usedMB, c.expected.usedMB) << c.what;
        EXPECT_EQ(status.totalMB, c.expected.totalMB) << c.what;
    }
}

TEST(SystemUtilFixture, DiskSpaceCountsEachDeviceOnce)
{
    FixtureTree tree;
    // /mnt/missing is listed in the mounts below but deliberately not created here, so its device
    // can't be measured.
    for (const char* folder : {"/mnt/a", "/mnt/b", "/mnt/bind", "/run"}) tree.folder(folder);
    // Of the five lines two count: /dev/vda at /mnt/a and /dev/vdb at /mnt/b. /mnt/bind shows
    // /dev/vda a second time, tmpfs is not backed by a disk, and /dev/vdc has no folder to ask
    // about.
    tree.file("/proc/self/mounts",
              "/dev/vda /mnt/a ext4 rw 0 0\n"
              "/dev/vdb /mnt/b ext4 rw 0 0\n"
              "/dev/vda /mnt/bind ext4 rw 0 0\n"
              "tmpfs /run tmpfs rw 0 0\n"
              "/dev/vdc /mnt/missing ext4 rw 0 0\n");
    // Every folder of the tree lies on the file system of the temporary folder: two
    // devices that can be measured give twice its figures.
    struct statvfs figures {};
    ASSERT_EQ(::statvfs(tree.root().c_str(), &figures), 0);
    // Block counts are in units of f_frsize. The product is formed in 64 bits and then shifted
    // down to whole MiB: 1000000 blocks of 4096 bytes are 3906.25 MiB and give 3906.
    const double total =
        static_cast<double>((static_cast<uint64_t>(figures.f_blocks) * figures.f_frsize) >> 20);
    const double free =
        static_cast<double>((static_cast<uint64_t>(figures.f_bavail) * figures.f_frsize) >> 20);
    const DiskSpace space = detail::diskSpace(tree.root());
    // The comparison is practically exact, so the code under test must drop the fraction for each
    // device before adding. With 3906.25 MiB per device the sum has to be 7812, not 7812.5.
    EXPECT_DOUBLE_EQ(space.totalMB, 2 * total);
    // Free space moves while other programs write: allow a few MiB.
    EXPECT_NEAR(space.freeMB, 2 * free, 64.0);

    // A tree without a mounts file gives zero and no error.
    FixtureTree empty;
    EXPECT_EQ(detail::diskSpace(empty.root()).totalMB, 0.0);
}

TEST(SystemUtilFixture, OsVersionNameAndNumbers)
{
    struct Case {
        const char* what;
        const char* etc;  // /etc/os-release, nullptr: missing
        const char* usrLib;
        const char* release;
        OSVersion expected;
    };
    // The braces give the minor number before the major one: release 5.10.0 is written {10, 5}.
    // The name comes from PRETTY_NAME, with or without quotes, and NAME does not stand in for it.
    // A release that can't be parsed empties the whole result, even when a name could have been
    // read.
    const Case cases[] = {
        {"debian",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         nullptr,
         "6.1.0-18-amd64",
         {1, 6, u"Debian GNU/Linux 12 (bookworm)"}},
        {"only /usr/lib/os-release",
         nullptr,
         "PRETTY_NAME=\"Fedora Linux 39\"\n",
         "6.5.6-300.fc39.x86_64",
         {5, 6, u"Fedora Linux 39"}},
        {"/etc wins", "PRETTY_NAME=Etc\n", "PRETTY_NAME=UsrLib\n", "5.10.0", {10, 5, u"Etc"}},
        {"no PRETTY_NAME", "NAME=\"Alpine\"\n", nullptr, "5.15.0", {15, 5, u""}},
        {"no file", nullptr, nullptr, "4.19.0", {19, 4, u""}},
        {"UTF-8 name", "PRETTY_NAME=\"Dist\xC3\xB6\"\n", nullptr, "6.1", {1, 6, u"Dist\u00F6"}},
        {"unreadable release: nothing", "PRETTY_NAME=x\n", nullptr, "unknown", {0, 0, u""}},
    };
    for (const auto& c : cases) {
        FixtureTree tree;
        if (c.etc) tree.file("/etc/os-release", c.etc);
        if (c.usrLib) tree.file("/usr/lib/os-release", c.usrLib);
        // The kernel release is handed in as text instead of being asked from the running kernel,
        // so the expected numbers hold on any machine.
        const OSVersion version = detail::osVersion(tree.root(), c.release);
        EXPECT_EQ(version.major, c.expected.major) << c.what;
        EXPECT_EQ(version.minor, c.expected.minor) << c.what;
        EXPECT_EQ(version.name, c.expected.name) << c.what;
    }
}

TEST(SystemUtilFixture, ComputerNames)
{
    FixtureTree tree;
    tree.file("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
    // The blank before the line end is intended: it must be trimmed along with the newline.
    tree.file("/sys/class/dmi/id/product_name", "20XW0055GE \n");
    const ComputerInfo info = detail::computerInfo(tree.root());
    EXPECT_EQ(info.manufacturer, u"LENOVO");
    EXPECT_EQ(info.model, u"20XW0055GE");

    FixtureTree none;
    EXPECT_TRUE(detail::computerInfo(none.root()).manufacturer.empty());
    EXPECT_TRUE(detail::computerInfo(none.root()).model.empty());
}

TEST(SystemUtilFixture, GraphicsCards)
{
    FixtureTree tree;
    // card1: an AMD card with VRAM; card0: Intel without; card2: no PCI ids; connectors
    // and render nodes are no cards.
    tree.link("/sys/class/drm/card1/device/driver", "../../../bus/pci/drivers/amdgpu");
    // The ids appear in the result without their "0x": vendor 0x1002 and device 0x73bf become
    // "1002:73bf", placed after the last part of the driver link.
    tree.file("/sys/class/drm/card1/device/vendor", "0x1002\n");
    tree.file("/sys/class/drm/card1/device/device", "0x73bf\n");
    // The file counts bytes and the result is in MiB: 17163091968 / 1048576 is exactly 16368.
    tree.file("/sys/class/drm/card1/device/mem_info_vram_total", "17163091968\n");
    tree.link("/sys/class/drm/card0/device/driver", "../../../bus/pci/drivers/i915");
    tree.file("/sys/class/drm/card0/device/vendor", "0x8086\n");
    tree.file("/sys/class/drm/card0/device/device", "0x9a49\n");
    tree.link("/sys/class/drm/card2/device/driver", "../../../bus/platform/drivers/vc4-drm");
    tree.folder("/sys/class/drm/card0-DP-1");
    tree.folder("/sys/class/drm/renderD128");
    // This card has no driver link and no ids, yet it still gets an entry with an empty name and 0
    // MiB, so the lists keep matching positions. Its number also tests the order: sorted as text,
    // card10 would come before card2.
    tree.folder("/sys/class/drm/card10/device");

    // Two lists start with an entry of their own to show that the query appends and does not
    // clear. The version list starts empty, so it ends up with four entries where the others have
    // five.
    std::vector<std::string> names{"kept"};
    std::vector<uint32_t> memory{7};
    std::vector<uint64_t> versions;
    detail::gpuInfo(tree.root(), names, memory, &versions);
    // The cards come in the order of their numbers, although card1 was created before card0. The
    // order in which a folder is listed is not defined, so it can't be relied on.
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "i915 8086:9a49", "amdgpu 1002:73bf", "vc4-drm", ""}));
    EXPECT_EQ(memory, (std::vector<uint32_t>{7, 0, 16368, 0, 0}));
    EXPECT_EQ(versions, (std::vector<uint64_t>{0, 0, 0, 0}));

    // Without the version list; without cards the lists stay as they are.
    FixtureTree none;
    detail::gpuInfo(none.root(), names, memory, nullptr);
    EXPECT_EQ(names.size(), 5u);
}

TEST(SystemUtilFixture, HardwareAddressOfAnAddress)
{
    dorn::os::NetworkInterfaces interfaces;
    // The interfaces are filled in by hand, with links and addresses joined by the interface name.
    // An all-zero address, as on lo, counts as having none, wg0 is given none, and "gone" has
    // addresses but no link.
    interfaces.links = {{"lo", {0, 0, 0, 0, 0, 0}}, {"eth0", {0x02, 0xfc, 0, 0, 0, 0x01}}, {"wg0", {}}};
    interfaces.addresses = {{"lo", "127.0.0.1"}, {"eth0", "10.0.0.5"}, {"eth0", "fe80::fc:ff:fe00:1"},
                            {"wg0", "10.8.0.2"}, {"lo", "::1"},        {"gone", "10.9.9.9"}};
    struct Case {
        const char* address;
        const char* mac;
    };
    const Case cases[] = {
        {"10.0.0.5", "02-FC-00-00-00-01"},
        {"fe80::fc:ff:fe00:1", "02-FC-00-00-00-01"},
        {"127.0.0.1", ""},
        {"::1", ""},
        {"10.8.0.2", ""},
        {"10.9.9.9", ""},
        {"10.0.0.50", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::macAddressOf(interfaces, c.address), c.mac) << c.address;

    // Each address of an interface with a hardware address is logged as it is examined.
    testsupport::FreshLogCapture log;
    detail::macAddressOf(interfaces, "fe80::fc:ff:fe00:1");
    EXPECT_EQ(log.Lines(),
              (std::vector<testsupport::LogLine>{
                  {1, "DVOUtility", "dvoutil::SystemUtil::getMACAddress, szAddrName=10.0.0.5"},
                  {1, "DVOUtility", "dvoutil::SystemUtil::getMACAddress, szAddrName=fe80::fc:ff:fe00:1"},
              }));
}

// Processes of a fixture /proc: an "exe" link where it can be read, else "cmdline".
class ProcessFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.link("/proc/100/exe", "/opt/tazio/bin/TazioVarnhost.exe");
        // Linux adds " (deleted)" to the link once the program file has been removed. The suffix
        // must be cut off before names are compared.
        tree.link("/proc/200/exe", "/usr/bin/peer-app (deleted)");
        // The length is given because the text contains NUL bytes: 23 characters of path, a NUL, 6
        // of the argument and a last NUL make 31. Without it the string would end at the first NUL
        // and the argument would be lost.
        tree.file("/proc/300/cmdline", std::string("/usr/lib/other/Peer-App\0--flag\0", 31));
        tree.folder("/proc/400");  // a kernel thread: neither
        // "status" names the effective uid where the folder's owner would not.
        const std::string me = std::to_string(::geteuid());
        const std::string other = std::to_string(::geteuid() + 5);
        tree.link("/proc/500/exe", "/usr/bin/peer-app");
        // The Uid line lists the real, effective, saved and file system ids in that order. Here
        // just the second is foreign, while process 600 has it the other way round, so reading the
        // wrong column fails in both.
        tree.file("/proc/500/status",
                  "Name:\tpeer-app\nUid:\t" + me + "\t" + other + "\t" + me + "\t" + me + "\n");
        tree.link("/proc/600/exe", "/usr/bin/peer-app");
        tree.file("/proc/600/status", "Uid:\t" + other + "\t" + me + "\t" + other + "\t" + other + "\n");
        tree.link("/proc/700/exe", "/usr/bin/peer-app");
        tree.file("/proc/700/status", "Uid:\tbroken\n");
        // These two entries are no process ids and must not disturb a scan of the folder.
        tree.link("/proc/self", "100");
        tree.file("/proc/stat", "cpu 1 1 1 1\n");
    }
    FixtureTree tree;
};

TEST_F(ProcessFixture, HostProcessByPartOfTheName)
{
    struct Case {
        const char* host;
        bool found;
    };
    // Any part of the file name will do, in any case, but not a longer text. An empty name finds
    // nothing, although an empty text is strictly a part of every name.
    const Case cases[] = {{"TazioVarnhost.exe", true},
                          {"taziovarnhost.EXE", true},
                          {"Varnhost", true},
                          {"TazioVarnhost.exe2", false},
                          {"peer-app", true},
                          {"absent", false},
                          {"", false}};
    for (const auto& c : cases) EXPECT_EQ(detail::findHostProcess(tree.root(), c.host), c.found) << c.host;
}

TEST_F(ProcessFixture, PeerByIdNameAndOwner)
{
    const uid_t me = ::geteuid();
    struct Case {
        std::u16string name;
        uint32_t pid;
        uid_t user;
        bool valid;
    };
    // Name, id and user must all fit. Processes 100 to 400 have no status file, so the owner of
    // their folder decides, and that is the user running the test. The last case needs the "s"
    // suffix: without it the literal would end at the NUL and equal the valid name of the first
    // case.
    const Case cases[] = {
        {u"TazioVarnhost.exe", 100, me, true},
        {u"taziovarnhost.exe", 100, me, true},   // case does not count
        {u"TazioVarnhost", 100, me, false},      // the whole name
        {u"TazioVarnhost.exe", 200, me, false},  // another process's name
        {u"peer-app", 200, me, true},            // a removed executable still names its process
        {u"PEER-APP", 300, me, true},            // cmdline where exe cannot be read
        {u"--flag", 300, me, false},
        {u"", 400, me, false},                       // nothing names a kernel thread
        {u"TazioVarnhost.exe", 999, me, false},      // no such process
        {u"TazioVarnhost.exe", 100, me + 1, false},  // another user's process
        {u"peer-app", 500, me, false},               // effective uid another's
        {u"peer-app", 500, me + 5, true},
        {u"peer-app", 600, me, true},               // only the real uid another's
        {u"peer-app", 700, me, true},               // unreadable status: the folder's owner
        {u"TazioVarnhost.exe\0"s, 100, me, false},  // a NUL names no file
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::isPeerProcessValid(tree.root(), c.name, c.pid, c.user), c.valid)
            << c.pid << " " << c.user;
}

}  // namespace
}  // namespace dvoutil
