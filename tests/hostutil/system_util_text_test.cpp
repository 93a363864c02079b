// The parsers of /proc, /sys and /etc texts, over real-looking and broken input.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hostutil/thread_name_cases.h"
#include "os/net_interfaces.h"
#include "os/proc_text.h"
#include "os/thread_name.h"

namespace dorn::os {
namespace {

using namespace std::string_literals;

TEST(SystemUtilText, ProcStat)
{
    struct Case {
        const char* what;
        std::string text;
        std::optional<CpuTimes> times;
    };
    // The pair is idle time and total time. In the first case idle is 1000 + 20 (idle plus iowait)
    // = 1020, and the total is the first eight fields, 1181; the last two, guest times, are
    // already part of user and nice. With four fields iowait is missing and counts as zero, giving
    // 80 of 100. One bad field or an overflowing sum refuses the line instead of giving a partial
    // result.
    const Case cases[] = {
        {"ten fields, guest counted once",
         "cpu  100 5 50 1000 20 3 2 1 70 7\ncpu0 50 2 25 500 10 1 1 0 35 3\nintr 1\n", CpuTimes{1020, 1181}},
        {"a 2.6.11 kernel's eight fields", "cpu 1 2 3 4 5 6 7 8\n", CpuTimes{9, 36}},
        {"four fields only", "cpu 10 0 10 80", CpuTimes{80, 100}},
        {"per-cpu lines are not the total", "cpu0 1 2 3 4\n", std::nullopt},
        {"the first total line wins", "cpu 1 1 1 1\ncpu 9 9 9 9\n", CpuTimes{1, 4}},
        {"tabs separate too", "cpu\t1\t1\t1\t1\n", CpuTimes{1, 4}},
        {"three fields", "cpu 1 2 3\n", std::nullopt},
        {"a field that is no number", "cpu 1 2 x 4\n", std::nullopt},
        {"a negative field", "cpu 1 2 -3 4\n", std::nullopt},
        {"a field past 64 bits", "cpu 1 2 3 18446744073709551616\n", std::nullopt},
        {"a sum past 64 bits", "cpu 18446744073709551615 1 0 0\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"no line break at all", "cpu", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseProcStat(c.text), c.times) << c.what;
}

TEST(SystemUtilText, MeminfoAndStatus)
{
    const std::string meminfo =
        "MemTotal:       16303528 kB\nMemFree:         1021372 kB\nMemAvailable:    9876543 kB\n"
        "HugePages_Total:       0\n";
    EXPECT_EQ(ParseMeminfo(meminfo), (MemInfo{16303528, 9876543}));
    // A count without the kB unit is accepted, while any unit other than kB is refused below.
    EXPECT_EQ(ParseKiBField(meminfo, "HugePages_Total"), 0u);
    EXPECT_EQ(ParseKiBField(meminfo, "MemFre"), std::nullopt) << "a key is matched whole";
    EXPECT_EQ(ParseMeminfo("MemTotal: 100 kB\n"), std::nullopt) << "no MemAvailable (kernels before 3.14)";
    // One unreadable field fails the pair, although MemAvailable alone would parse.
    EXPECT_EQ(ParseMeminfo("MemTotal: 10x kB\nMemAvailable: 5 kB\n"), std::nullopt);
    EXPECT_EQ(ParseKiBField("VmRSS: 5 MB\n", "VmRSS"), std::nullopt) << "another unit";
    EXPECT_EQ(ParseKiBField("VmRSS: 5 kB extra\n", "VmRSS"), std::nullopt);
    EXPECT_EQ(ParseKiBField("Name:\tx\nVmRSS:\t   2048 kB\n", "VmRSS"), 2048u);
    EXPECT_EQ(ParseKiBField("VmRSS:", "VmRSS"), std::nullopt);
}

TEST(SystemUtilText, StatusEffectiveUid)
{
    struct Case {
        const char* text;
        std::optional<uint32_t> uid;
    };
    // The four numbers are the real, effective, saved and filesystem ids, so the second one is the
    // result: 0 in the first case. 4294967296 is 2^32, one past what uint32_t holds. The key must
    // start the line, so a process named "Uid:" cannot pass for the field.
    const Case cases[] = {
        {"Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n", 0u},
        {"Uid:\t0\t65534\t0\t65534\n", 65534u},
        {"Uid:\t1\t2\t3\n", std::nullopt},        // three numbers
        {"Uid:\t1\t2\t3\t4\t5\n", std::nullopt},  // five
        {"Uid:\t1\t-2\t3\t4\n", std::nullopt},
        {"Uid:\t1\t4294967296\t3\t4\n", std::nullopt},
        {"Uid:\t1\tx\t3\t4\nUid:\t7\t7\t7\t7\n", std::nullopt},  // only the first line counts
        {"Name:\tUid:\t9\t9\t9\t9\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseStatusEffectiveUid(c.text), c.uid) << c.text;
}

TEST(SystemUtilText, DeviceMountsOncePerDevice)
{
    // Sources must begin with "/dev/", which drops proc, tmpfs and /devx, and a line without a
    // mount point is dropped as well. Escapes are a backslash and exactly three octal digits: \040
    // is a blank, so \0401 reads as a blank followed by 1, while \s and \77 stay as written.
    const std::string mounts =
        "proc /proc proc rw 0 0\n"
        "/dev/sda1 / ext4 rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "/dev/sda2 /home/with\\040blank ext4 rw 0 0\n"
        "/dev/sda1 /srv/bind ext4 rw 0 0\n"
        "/dev/mapper/vg-data /data xfs rw 0 0\n"
        "/dev/sdb\\0401 /odd ext4 rw 0 0\n"
        "/dev/sdc /back\\slash\\77 ext4 rw 0 0\n"
        "/dev/only-a-device\n"
        "/devx /x ext4 rw 0 0\n";
    // Results keep the order of the text, and the first mount of a device wins: /dev/sda1 stays at
    // "/" and its later bind mount at /srv/bind is left out.
    const std::vector<Mount> expected = {
        {"/dev/sda1", "/"},     {"/dev/sda2", "/home/with blank"}, {"/dev/mapper/vg-data", "/data"},
        {"/dev/sdb 1", "/odd"}, {"/dev/sdc", "/back\\slash\\77"},
    };
    EXPECT_EQ(ParseDeviceMounts(mounts), expected);
    EXPECT_TRUE(ParseDeviceMounts("").empty());
    // \777 is past a byte: it stays as written.
    EXPECT_EQ(ParseDeviceMounts("/dev/a /\\777 x\n"), (std::vector<Mount>{{"/dev/a", "/\\777"}}));
}

TEST(SystemUtilText, OsReleaseName)
{
    struct Case {
        const char* text;
        const char* name;
    };
    // Values follow shell quoting. Inside double quotes a backslash disappears before a quote, a
    // dollar sign or another backslash, but \n stays as two characters. The last well-formed
    // assignment wins, so a broken later line leaves the earlier name in place, and with no usable
    // line the result is empty.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single $quoted'\n", "Single $quoted"},
        {"PRETTY_NAME=Unquoted\n", "Unquoted"},
        {"PRETTY_NAME=\"Esc \\\"quote\\\" \\$HOME \\\\ \\n\"", "Esc \"quote\" $HOME \\ \\n"},
        {"PRETTY_NAME=\"Joined\"' parts'\n", "Joined parts"},
        {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"last\"\n", "last"},
        {"  PRETTY_NAME=\"indented\"\n", "indented"},
        {"# PRETTY_NAME=\"comment\"\n", ""},
        {"PRETTY_NAME=\"open quote\n", ""},
        {"PRETTY_NAME=\"good\"\nPRETTY_NAME=\"broken\n", "good"},
        {"PRETTY_NAME2=\"other key\"\n", ""},
        {"PRETTY_NAME=\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseOsReleaseName(c.text), c.name) << c.text;
}

TEST(SystemUtilText, CmdlineAndExecutableNames)
{
    // The s suffix keeps the embedded NULs; a plain literal would end at the first one and the
    // test would never show the later arguments being cut off.
    EXPECT_EQ(ParseCmdlineArgv0("/usr/bin/python3\0-c\0x\0"s), "/usr/bin/python3");
    // A process that rewrites its title may leave no NUL behind, and then the whole text is taken.
    EXPECT_EQ(ParseCmdlineArgv0("nginx: worker process"), "nginx: worker process");
    EXPECT_EQ(ParseCmdlineArgv0("\0after"s), "");
    EXPECT_EQ(ParseCmdlineArgv0(""), "");

    EXPECT_EQ(ExecutableBaseName("/usr/bin/sleep"), "sleep");
    // Linux appends " (deleted)" to the /proc link of a running program whose file was removed.
    // One such suffix is stripped and no more, so a file really named "host (deleted)" keeps its
    // name on the next line.
    EXPECT_EQ(ExecutableBaseName("/opt/app/host (deleted)"), "host");
    EXPECT_EQ(ExecutableBaseName("/opt/app/host (deleted) (deleted)"), "host (deleted)");
    EXPECT_EQ(ExecutableBaseName("relative"), "relative");
    EXPECT_EQ(ExecutableBaseName("/trailing/"), "");
    EXPECT_EQ(ExecutableBaseName(""), "");
}

TEST(SystemUtilText, KernelReleaseAndArchitecture)
{
    EXPECT_EQ(ParseKernelRelease("6.1.0-18-amd64"), (KernelVersion{6, 1}));
    EXPECT_EQ(ParseKernelRelease("5.15"), (KernelVersion{5, 15}));
    EXPECT_EQ(ParseKernelRelease("4.19.0+"), (KernelVersion{4, 19}));
    // Both numbers and the dot between them are required, and a number too large to hold is
    // refused rather than wrapped. What follows the second number does not matter, as the accepted
    // releases above show.
    for (const char* bad : {"", "6", "6.", ".1", "x.1", "6.x", "99999999999.1", "-1.2"})
        EXPECT_EQ(ParseKernelRelease(bad), std::nullopt) << bad;

    struct Case {
        const char* machine;
        const char* name;
    };
    // Names are matched against known machines, not by pattern: i686 becomes x86 but i786, of the
    // same shape, gives an empty name.
    const Case cases[] = {
        {"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"armv7l", "arm"}, {"armv6l", "arm"}, {"i386", "x86"},
        {"i686", "x86"},      {"i786", ""},         {"ia64", ""},      {"riscv64", ""},   {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(ArchitectureName(c.machine), c.name) << c.machine;
}

TEST(SystemUtilText, ThreadNamePrefixKeepsWholeCharacters)
{
    // A cut at 15 bytes can land inside a UTF-8 character, which is then dropped whole: four emoji
    // of four bytes make 16, so three remain, 12 bytes.
    for (const auto& c : threadnametest::kCases) EXPECT_EQ(ThreadNamePrefix(c.name), c.kept) << c.name;
    EXPECT_EQ(ThreadNamePrefix(""), "");
}

TEST(SystemUtilText, HardwareAddressText)
{
    // Each byte gives two upper-case digits, leading zero included, and the length is not tied to
    // six bytes: one byte has no dash and none gives an empty text.
    EXPECT_EQ(FormatHardwareAddress({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(FormatHardwareAddress({0xab}), "AB");
    EXPECT_EQ(FormatHardwareAddress({}), "");
}

}  // namespace
}  // namespace dorn::os
