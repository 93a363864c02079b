// launchProcess against Python: what the child sees of its argv, ids and descriptors.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <torvel/dvoutil/system_util.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dvoutil/string_util.h"
#include "hostutil/process_test_support.h"
#include "os/process_control.h"
#include "support/log_capture.h"

namespace dvoutil {
namespace {

using namespace std::string_literals;

constexpr char16_t kPython[] = u"/usr/bin/python3";
// Writes its argv after the output path, its real, effective and saved ids and its open
// descriptors to the file named by its first argument.
constexpr char16_t kReport[] =
    u"import json, os, sys\n"
    u"fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
    u"with open(sys.argv[1], 'w') as out:\n"
    u"    json.dump({'argv': sys.argv[2:], 'uid': os.getresuid(), 'gid': os.getresgid(), 'fds': fds}, out)\n";

struct Report {
    std::vector<std::string> argv;
    std::vector<int64_t> uid, gid, fds;
};

// Launches the report script with the arguments; waits for the child's end and reads
// what it wrote. The child's id is only logged: it is read from the final line.
std::optional<Report> launchReport(const std::string& folder, const std::vector<std::u16string>& arguments,
                                   pid_t* childOut = nullptr)
{
    const std::string output = folder + "/report.json";
    std::vector<std::u16string> all = {u"-c", kReport, StringUtil::utf8toUnicode(output)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    testsupport::FreshLogCapture log;
    if (!SystemUtil::launchProcess(kPython, all)) return std::nullopt;
    const pid_t child = processtest::LoggedProcessId(log.Find("SystemUtil::launchProcess,, bSuccess=TRUE"));
    if (childOut) *childOut = child;
    if (child <= 0 || !processtest::WaitForExit(child)) return std::nullopt;
    std::ifstream in(output);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) return std::nullopt;
    Report report;
    for (const auto& a : root["argv"]) report.argv.push_back(a.asString());
    for (const auto& v : root["uid"]) report.uid.push_back(v.asInt64());
    for (const auto& v : root["gid"]) report.gid.push_back(v.asInt64());
    for (const auto& v : root["fds"]) report.fds.push_back(v.asInt64());
    return report;
}

class ProcessLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.empty());
        ::chmod(folder.c_str(), 0777);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder = testsupport::MakeTempDir("torvel-launch");
};

TEST_F(ProcessLaunch, EachArgumentIsOneArgvEntryAndOnlyStandardDescriptorsPass)
{
    // Blanks, quotes, backslashes, shell syntax and empty elements reach the child as
    // they stand: no command line is joined and parsed again.
    const std::vector<std::u16string> arguments = {u"a",
                                                   u"b",
                                                   u"with blank",
                                                   u"",
                                                   u"\"double\"",
                                                   u"'single'",
                                                   u"back\\slash\\",
                                                   u"$HOME;`id`|*",
                                                   u"",
                                                   u"tab\there",
                                                   u"\u00FCml\u00E4ut \u20AC"};
    // A descriptor without close-on-exec that the child must not inherit.
    const int leaked = ::fcntl(0, F_DUPFD, 100);
    ASSERT_GE(leaked, 100);
    pid_t child = 0;
    const auto report = launchReport(folder, arguments, &child);
    ::close(leaked);
    ASSERT_TRUE(report);
    std::vector<std::string> expected;
    for (const auto& a : arguments) expected.push_back(StringUtil::unicodetoUtf8(a));
    EXPECT_EQ(report->argv, expected);
    for (const int64_t fd : report->fds)
        EXPECT_TRUE(fd <= 3) << "inherited descriptor " << fd;  // 3: the listing
    const auto uid = static_cast<int64_t>(::getuid());
    EXPECT_EQ(report->uid, (std::vector<int64_t>{uid, uid, uid}));
    // Nobody waits for the child here: it is reaped all the same.
    EXPECT_TRUE(processtest::WaitUntil([&] { return !processtest::ProcessEntryExists(child); }));
}

TEST_F(ProcessLaunch, RaisedEffectiveIdsGiveWayToTheRealOnes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "raising effective ids over another real user needs root";
    const auto nobody = processtest::Nobody();
    ASSERT_TRUE(nobody);
    // A fresh process (the launch starts the reaper thread, which a fork of this
    // threaded program may not do), as in a set-user-ID program that nobody started:
    // real ids nobody's, effective and saved ids root's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto body = [&] {
        bool ok = ::setresgid(nobody->gid, 0, 0) == 0 && ::setresuid(nobody->uid, 0, 0) == 0;
        const auto report = ok ? launchReport(folder, {u"x"}) : std::nullopt;
        const auto uid = static_cast<int64_t>(nobody->uid);
        const auto gid = static_cast<int64_t>(nobody->gid);
        ok = report && report->uid == std::vector<int64_t>{uid, uid, uid} &&
             report->gid == std::vector<int64_t>{gid, gid, gid};
        // Back to root (the saved ids allow it) to clear the folder.
        ok = ::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0 && ok;
        TearDown();
        return ok;
    };
    EXPECT_EXIT(::_exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessLaunch, AMissingProgramFailsTwice)
{
    const std::string missing = folder + "/absent";
    const auto outcome = dorn::os::SpawnDetached(missing, {"x"});
    EXPECT_EQ(outcome.pid, 0);
    EXPECT_EQ(outcome.attempts, 2);
    EXPECT_EQ(outcome.error, ENOENT);

    testsupport::FreshLogCapture log;
    EXPECT_FALSE(SystemUtil::launchProcess(StringUtil::utf8toUnicode(missing), {u"x"}));
    EXPECT_EQ(log.Lines(),
              (std::vector<testsupport::LogLine>{
                  {3, "DVOUtility",
                   "SystemUtil::launchProcess: CreateProcessAsUser Failed, Error = , GetLastError()=2"},
                  {1, "DVOUtility", "SystemUtil::launchProcess,, bSuccess=FALSE, dwProcessId=0"},
              }));
}

TEST_F(ProcessLaunch, TextsThatCannotPassUnchangedAreRefused)
{
    struct Case {
        const char* what;
        std::u16string application;
        std::vector<std::u16string> arguments;
    };
    const Case cases[] = {
        {"a NUL in an argument", kPython, {u"-c", u"pass\0x"s}},
        {"a NUL in the path", u"/usr/bin/python3\0-evil"s, {}},
        {"a lone surrogate in an argument", kPython, {u"-c", u"pass #\xD800"}},
        {"an empty path", u"", {}},
        {"a relative name is not searched for", u"python3", {u"-c", u"pass"}},
    };
    for (const auto& c : cases) {
        testsupport::FreshLogCapture log;
        EXPECT_FALSE(SystemUtil::launchProcess(c.application, c.arguments)) << c.what;
        EXPECT_EQ(log.Count("bSuccess=FALSE, dwProcessId=0", 1), 1u) << c.what;
    }
}

}  // namespace
}  // namespace dvoutil
