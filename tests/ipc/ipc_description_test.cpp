// The channel description: what one side writes, what the other reads and checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <torvel/dvoutil/system_util.h>

#include <functional>
#include <string>
#include <vector>

#include "dvoutil/string_util.h"
#include "hostutil/ipc_description.h"
#include "hostutil/ipc_meta_package.h"
#include "support/log_capture.h"
#include "support/python_ref.h"

namespace dvoutil::ipc_detail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string ownProcessName()
{
    // Keeps what follows the last slash, so "/opt/a/tool" gives "tool". Without any slash the find
    // yields npos, and adding 1 wraps it to 0, which keeps the whole text.
    const std::string path = StringUtil::unicodetoUtf8(SystemUtil::getProcessPath());
    return path.substr(path.find_last_of('/') + 1);
}

// The channel of the Initiator factory on id x with flags 0x2C.
IpcSelf exampleSelf()
{
    // Sizes, timeoutDuration, version and encryption are left alone, so the expected texts below
    // also pin the defaults that end up in a description.
    IpcSelf self;
    self.ipcId = 7;
    // Initiator adds 1 to 0x2C, which makes 0x2D, or 45 in the JSON.
    self.flag = Initiator | Read | Write | SupportFragmental;
    self.channelIdA = "x-a";
    self.channelIdB = "x-b";
    self.nextOutgoingSerial = 12345;
    // Gives 1024, the value for SupportFragmental.
    self.maximumFragments = maximumFragmentsFor(self.flag);
    self.encryptionKey = "1a2b3c";
    self.timestamp = 1'700'000'000;
    self.apiVersion = "2.5";
    return self;
}

TEST(IpcDescriptionTest, ExampleAsPythonReadsIt)
{
    const std::string text = toDescription(exampleSelf());
    // The description has to stay on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // A second JSON reader checks the text, so a mistake shared by the writer and reader of this
    // program cannot hide. %r shows the type as well: texts appear in quotes and numbers bare,
    // which proves that flag is a number and sizeOfStruct a text. rd(0) is the first input and
    // wr(0, ...) the first output.
    const auto out = testsupport::RunPythonReference(
        "import json\nd = json.loads(rd(0))\n"
        "keys = ['flag', 'channelIdA', 'channelIdB', 'maximumFragments', 'sizeOfStruct', 'selectedSizeOfStruct',\n"
        "        'timeoutDuration', 'version', 'encryption', 'sequence', 'timestamp', 'apiVersion', 'ipcId']\n"
        "wr(0, ';'.join('%s=%r' % (k, d[k]) for k in keys).encode())\n",
        {text});
    ASSERT_EQ(out.size(), 1u);
    // sizeOfStruct is a list in text form, with a semicolon after each size, even a single one.
    // The outgoing serial 12345 appears under the key sequence, where the other side finds the
    // number to expect first.
    EXPECT_EQ(out[0],
              "flag=45;channelIdA='x-a';channelIdB='x-b';maximumFragments=1024;sizeOfStruct='1042;';"
              "selectedSizeOfStruct=1042;timeoutDuration=30;version='1.0';encryption='aes256';sequence=12345;"
              "timestamp=1700000000;apiVersion='2.5';ipcId=7");
}

TEST(IpcDescriptionTest, RoundTrip)
{
    const IpcSelf self = exampleSelf();
    // Writes and reads in one process, so the process id and name that come back have to be those
    // of the test program itself.
    const IpcPeer peer = fromDescription(toDescription(self), IpcSelf{});
    EXPECT_EQ(peer.ipcVersion, "1.0");
    EXPECT_EQ(peer.channelIdA, "x-a");
    EXPECT_EQ(peer.channelIdB, "x-b");
    EXPECT_EQ(peer.flag, 0x2Du);
    EXPECT_EQ(peer.encryption, "aes256");
    EXPECT_EQ(peer.encryptionKey, "1a2b3c");
    EXPECT_EQ(peer.sequence, 12345u);
    EXPECT_EQ(peer.timestamp, 1'700'000'000u);
    EXPECT_EQ(peer.timeoutDuration, 30);
    EXPECT_EQ(peer.selectedSizeOfStruct, 1042u);
    EXPECT_THAT(peer.sizeOfStruct, ElementsAre(1042u));
    EXPECT_EQ(peer.info.apiVersion, "2.5");
    EXPECT_EQ(peer.info.ipcId, 7);
    EXPECT_EQ(peer.info.processId, static_cast<uint64_t>(::getpid()));
    // The JSON key is processPath, yet what comes back is the bare file name without directories.
    EXPECT_EQ(peer.info.processName, ownProcessName());
}

TEST(IpcDescriptionTest, SizeOfStructPieces)
{
    struct Case {
        const char* text;
        std::vector<uint32_t> sizes;
    };
    // Each piece is read like a C number: blanks and a plus sign in front are accepted and reading
    // stops at the first other character, so "12ab" gives 12 and "abc" gives 0. Results of 0 or
    // less are dropped, 99999999999 is held at 2147483647, and the list is sorted with the largest
    // size first whatever order the text had.
    const Case cases[] = {
        {"1042;512;2048;", {2048, 1042, 512}},
        {"abc;-5;0;;12ab;", {12}},
        {" 7;+8", {8, 7}},
        {"", {}},
        {";;;", {}},
        {"99999999999;", {2147483647}},
    };
    for (const auto& c : cases) {
        const IpcPeer peer = fromDescription(std::string("{\"sizeOfStruct\":\"") + c.text + "\"}", IpcSelf{});
        EXPECT_EQ(peer.sizeOfStruct, c.sizes) << c.text;
    }
}

TEST(IpcDescriptionTest, StringFlagStopsTheReading)
{
    testsupport::FreshLogCapture log;
    // Keys are read in a fixed order: process data, apiVersion, ipcId and version come before
    // flag, channel ids, sequence and sizes after it. A flag given as text ends the reading there,
    // so what was read earlier stays and everything later keeps its default.
    const IpcPeer peer = fromDescription(
        R"({"processPath":"p","processId":5,"apiVersion":"v","ipcId":3,"version":"1.0","flag":"45",)"
        R"("channelIdA":"x-a","sequence":9,"sizeOfStruct":"1042;"})",
        IpcSelf{});
    EXPECT_EQ(peer.info.processName, "p");
    EXPECT_EQ(peer.info.processId, 5u);
    EXPECT_EQ(peer.info.apiVersion, "v");
    EXPECT_EQ(peer.info.ipcId, 3);
    EXPECT_EQ(peer.ipcVersion, "1.0");
    EXPECT_EQ(peer.flag, 0u);
    EXPECT_EQ(peer.channelIdA, "");
    EXPECT_EQ(peer.sequence, 0u);
    EXPECT_THAT(peer.sizeOfStruct, IsEmpty());
    EXPECT_EQ(log.Count("Ipc::fromDescription", dvoutil::LOG_ERROR), 1u);
    // Counted a second time without a level: the error is the one line logged, with no warning
    // beside it.
    EXPECT_EQ(log.Count("Ipc::fromDescription"), 1u);
}

TEST(IpcDescriptionTest, WrongTypesAndNonObjects)
{
    testsupport::FreshLogCapture log;
    // Text wanted, an object given; unsigned wanted, negative given; out of range.
    EXPECT_EQ(fromDescription(R"({"processPath":{"a":1}})", IpcSelf{}).info.processName, "");
    // processPath is read before processId, so the name "p" survives although -1 doesn't fit an
    // unsigned field and stops the reading.
    EXPECT_EQ(fromDescription(R"({"processPath":"p","processId":-1})", IpcSelf{}).info.processName, "p");
    // 4294967296 is 2 to the power of 32, one more than a 32-bit flag can hold. It counts as an
    // error and isn't cut down to 0.
    EXPECT_EQ(fromDescription(R"({"flag":4294967296,"version":"1.0"})", IpcSelf{}).ipcVersion, "1.0");
    // One error for each of the three calls above; the call below comes after the count.
    EXPECT_EQ(log.Count("Ipc::fromDescription", dvoutil::LOG_ERROR), 3u);
    // Numbers and booleans where text is wanted become their text.
    EXPECT_EQ(fromDescription(R"({"processPath":12,"apiVersion":true})", IpcSelf{}).info.apiVersion, "true");
}

TEST(IpcDescriptionTest, NotJsonGivesDefaultsSilently)
{
    testsupport::FreshLogCapture log;
    // Covers text that doesn't parse and text that parses but is no object, such as [1,2] or 42.
    // Both give a default IpcPeer with no log line, unlike an object with a value of the wrong
    // type, which logs an error.
    for (const char* text : {"", "not json{", "{\"flag\":", "[1,2]", "42", "\"text\""}) {
        const IpcPeer peer = fromDescription(text, IpcSelf{});
        EXPECT_EQ(peer.flag, 0u) << text;
        EXPECT_THAT(peer.sizeOfStruct, IsEmpty()) << text;
        EXPECT_EQ(peer.info.processName, "") << text;
    }
    EXPECT_THAT(log.texts(), IsEmpty());
}

TEST(IpcDescriptionTest, MissingKeysReadAsZero)
{
    // An absent key is no error: reading carries on past it and the field stays zero or empty. For
    // timeoutDuration that 0 isn't a limit of no seconds; the age table in the command tests shows
    // that it stands for 30.
    const IpcPeer peer = fromDescription(R"({"flag":12,"channelIdA":"a-a","channelIdB":"a-b"})", IpcSelf{});
    EXPECT_EQ(peer.flag, 12u);
    EXPECT_EQ(peer.info.ipcId, 0);
    EXPECT_EQ(peer.timeoutDuration, 0);
    EXPECT_EQ(peer.selectedSizeOfStruct, 0u);
    EXPECT_EQ(peer.sequence, 0u);
    EXPECT_EQ(peer.encryptionKey, "");
    EXPECT_THAT(peer.sizeOfStruct, IsEmpty());
}

TEST(IpcDescriptionTest, WrittenByPython)
{
    // Python escapes every non-ASCII character and puts blanks after separators.
    const auto out = testsupport::RunPythonReference(
        "import json\n"
        "wr(0, json.dumps({'processPath': 'pr\\u00f6g\\u20ac', 'processId': 4242, 'apiVersion': '3.1', 'ipcId': 9,\n"
        "  'version': '1.0', 'flag': 0x12C, 'channelIdA': 'q-a', 'channelIdB': 'q-b', 'sequence': 4294967295,\n"
        "  'encryption': 'aes256', 'encryptionKey': 'beef', 'timeoutDuration': 12, 'selectedSizeOfStruct': 1042,\n"
        "  'timestamp': 17000000000, 'sizeOfStruct': '2048;1042;', 'extra': [1, 2]}, indent=2).encode())\n",
        {""});
    ASSERT_EQ(out.size(), 1u);
    const IpcPeer peer = fromDescription(out[0], IpcSelf{});
    // The two escapes have to come out as UTF-8, ö as two bytes and € as three.
    EXPECT_EQ(peer.info.processName, "pr\xC3\xB6g\xE2\x82\xAC");
    EXPECT_EQ(peer.info.processId, 4242u);
    EXPECT_EQ(peer.info.apiVersion, "3.1");
    EXPECT_EQ(peer.info.ipcId, 9);
    EXPECT_EQ(peer.flag, 0x12Cu);
    EXPECT_EQ(peer.channelIdB, "q-b");
    // The largest 32-bit value, which would turn negative if it passed through a signed 32-bit
    // number.
    EXPECT_EQ(peer.sequence, 4294967295u);
    EXPECT_EQ(peer.encryptionKey, "beef");
    EXPECT_EQ(peer.timeoutDuration, 12);
    // More than 32 bits can hold, so the timestamp has to stay 64 bits wide all the way.
    EXPECT_EQ(peer.timestamp, 17'000'000'000u);
    EXPECT_THAT(peer.sizeOfStruct, ElementsAre(2048u, 1042u));
}

TEST(IpcDescriptionTest, LoggedWithoutTheKey)
{
    IpcSelf self = exampleSelf();
    self.encryptionKey = "c0ffee42";
    // The key is masked while its name and the other fields stay readable, so a log still shows
    // which channel it was.
    const std::string shown = descriptionForLog(toDescription(self));
    EXPECT_EQ(shown.find("c0ffee42"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"encryptionKey\":\"***\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"channelIdA\":\"x-a\""), std::string::npos) << shown;
    // The closing brace is missing, so this can't be parsed and the key can't be found as a field.
    // Whatever is shown for such text, the key must not be in it.
    const std::string broken = descriptionForLog("{\"encryptionKey\":\"c0ffee42\"");
    EXPECT_EQ(broken.find("c0ffee42"), std::string::npos) << broken;
}

TEST(IpcDescriptionTest, FlagTexts)
{
    // 0x1FFF sets 13 bits but 11 names appear: bits without a name are left out silently. Names
    // follow one fixed order, each with a bar after it, the last one too.
    EXPECT_EQ(peerFlagToString(0x1FFF),
              "ipcPeerFlag:Initiator|Peer|Read|Write|CheckSerial|SupportFragmental|SupportLargePayload|IgnoreByebye|"
              "EncryptWithPassword|EncryptWithProcessSID|SayHello|");
    EXPECT_EQ(peerFlagToString(0), "ipcPeerFlag:");
    EXPECT_EQ(peerFlagToString(0x2C), "ipcPeerFlag:Read|Write|SupportFragmental|");
    EXPECT_EQ(metaCommandFlagToString(0xFF),
              "ipcMetaCommandFlag:Fragment|LastFragment|JsonPayload|BinaryPayload|ResponseRequired|Request|Response|"
              "Sensitive|");
    // 0x8A is 0x80 + 0x08 + 0x02, so Sensitive, BinaryPayload and LastFragment, printed from the
    // lowest bit up.
    EXPECT_EQ(metaCommandFlagToString(0x8A), "ipcMetaCommandFlag:LastFragment|BinaryPayload|Sensitive|");
    // None of the named bits lies in the upper byte, so just the prefix remains.
    EXPECT_EQ(metaCommandFlagToString(0xFF00), "ipcMetaCommandFlag:");
}

TEST(IpcDescriptionTest, MaximumFragments)
{
    EXPECT_EQ(maximumFragmentsFor(0), 0u);
    EXPECT_EQ(maximumFragmentsFor(SupportFragmental), 1024u);
    EXPECT_EQ(maximumFragmentsFor(SupportLargePayload), 16384u);
    // With both abilities set, SupportFragmental decides and the smaller number applies.
    EXPECT_EQ(maximumFragmentsFor(SupportFragmental | SupportLargePayload), 1024u);
}

// A valid description of another side that lives in this process.
IpcPeer validPeer()
{
    IpcPeer peer;
    peer.ipcVersion = "1.0";
    // Name and pid have to belong together, as validation compares the name with the process that
    // really runs under that pid.
    peer.info.processName = ownProcessName();
    peer.info.processId = static_cast<uint64_t>(::getpid());
    peer.sizeOfStruct = {1042};
    // Holds more bits than a side takes over, so that a later test can show which of them stay
    // behind.
    peer.flag = Initiator | Read | Write | CheckSerial | SupportFragmental | EncryptWithPassword | SayHello | IgnoreByebye;
    // Uses a letter, digit, dot, underscore and dash, all of which a ring name may contain; the
    // table below adds a slash, a blank and a non-ASCII letter, which it may not.
    peer.channelIdA = "vt.1_z-a";
    peer.channelIdB = "vt.1_z-b";
    peer.encryption = "aes256";
    peer.encryptionKey = "abcd";
    peer.sequence = 77;
    return peer;
}

// Compares the fields that a successful validation fills in, to show that a refused one has left
// them alone.
bool sameSelf(const IpcSelf& a, const IpcSelf& b)
{
    return a.flag == b.flag && a.channelIdA == b.channelIdA && a.channelIdB == b.channelIdB &&
           a.nextIncommingSerial == b.nextIncommingSerial && a.maximumFragments == b.maximumFragments &&
           a.selectedSizeOfStruct == b.selectedSizeOfStruct && a.encryption == b.encryption &&
           a.encryptionKey == b.encryptionKey;
}

// A pid that no process has: a child that has ended and been reaped.
uint64_t deadPid()
{
    const pid_t child = ::fork();
    // _exit ends the child without running exit handlers or flushing buffers copied from the test
    // program, which would otherwise happen twice.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The wait before this matters: a child that has ended but not been reaped still occupies its
    // pid.
    return static_cast<uint64_t>(child);
}

TEST(IpcValidationTest, Table)
{
    struct Case {
        const char* name;
        // Each case starts from validPeer() and spoils one thing, so a refusal can be put down to
        // that change alone.
        std::function<void(IpcPeer&)> change;
        // True when the description comes in a hello from the other side of a channel that already
        // has rings.
        bool hello;
        const char* failure;  // the log line of the refusal, or nullptr when it passes
    };
    // Made of permitted letters only, so nothing but its length can get it refused.
    const std::string tooLong(260, 'n');
    // "larger size first" passes because 1042 is also in the list; 2048 alone leaves no common
    // size. "pid beyond 32 bits" passes too, since the added bit 32 is not looked at and the low
    // 32 bits still name this process.
    const Case cases[] = {
        {"valid", [](IpcPeer&) {}, false, nullptr},
        {"larger size first", [](IpcPeer& p) { p.sizeOfStruct = {2048, 1042}; }, false, nullptr},
        {"no common size", [](IpcPeer& p) { p.sizeOfStruct = {2048}; }, false, "failed to find a compatible struct"},
        {"no sizes", [](IpcPeer& p) { p.sizeOfStruct.clear(); }, false, "failed to find a compatible struct"},
        {"dead pid", [](IpcPeer& p) { p.info.processId = deadPid(); }, false, "peer process does not exist"},
        {"pid 0", [](IpcPeer& p) { p.info.processId = 0; }, false, "peer process does not exist"},
        {"pid beyond 32 bits", [](IpcPeer& p) { p.info.processId |= uint64_t(1) << 32; }, false, nullptr},
        {"wrong name", [](IpcPeer& p) { p.info.processName = "not-" + p.info.processName; }, false,
         "peer process does not exist"},
        {"empty name", [](IpcPeer& p) { p.info.processName.clear(); }, false, "peer process does not exist"},
        {"empty ring A", [](IpcPeer& p) { p.channelIdA.clear(); }, false, "empty channel"},
        {"empty ring B", [](IpcPeer& p) { p.channelIdB.clear(); }, false, "empty channel"},
        {"slash in id", [](IpcPeer& p) { p.channelIdA = "../x-a"; }, false, "invalid channel"},
        {"blank in id", [](IpcPeer& p) { p.channelIdB = "x y-b"; }, false, "invalid channel"},
        {"non-ASCII id", [](IpcPeer& p) { p.channelIdB = "x\xC3\xA9-b"; }, false, "invalid channel"},
        {"id too long", [&](IpcPeer& p) { p.channelIdA = tooLong; }, false, "invalid channel"},
        {"ring read here", [](IpcPeer& p) { p.channelIdB = "in.use-b"; }, false, "channel in use"},
        {"hello with foreign rings", [](IpcPeer&) {}, true, "channel in use"},
        {"no direction", [](IpcPeer& p) { p.flag &= ~uint32_t(Read | Write); }, false, "invalid flag"},
    };
    // Makes the ring count as read in this process, which the "ring read here" case needs. The
    // claim outlives a single validation, so it is released after the loop.
    ASSERT_TRUE(claimReaderRing("in.use-b"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, otherwise the same refusal in an earlier case would add to
        // the count.
        testsupport::FreshLogCapture log;
        IpcPeer peer = validPeer();
        c.change(peer);
        IpcSelf self;
        // In a hello this side already has rings, and the peer has to name the same ones; here it
        // names others and is refused. Without a hello this side starts with none and takes over
        // the peer's.
        self.channelIdA = c.hello ? "mine-a" : "";
        self.channelIdB = c.hello ? "mine-b" : "";
        const IpcSelf before = self;
        PeerProcess process;
        const bool passed = validatePeerInforamation(self, peer, c.hello, process);
        EXPECT_EQ(passed, c.failure == nullptr);
        // The process handle is open exactly when validation passed, so a refused peer leaves none
        // behind.
        EXPECT_EQ(process.isOpen(), passed);
        if (c.failure) {
            EXPECT_TRUE(sameSelf(self, before));
            EXPECT_EQ(log.Count(std::string("Ipc::validatePeerInforamation ") + c.failure, dvoutil::LOG_ERROR), 1u)
                << ::testing::PrintToString(log.texts());
        }
    }
    releaseReaderRing("in.use-b");
    EXPECT_FALSE(isReaderRingInUse("in.use-b"));
}

TEST(IpcValidationTest, TakesOverWhatItShares)
{
    testsupport::FreshLogCapture log;
    IpcPeer peer = validPeer();
    peer.sizeOfStruct = {2048, 1042};
    IpcSelf self;
    // The accepting side starts with just its role; every other bit expected below has to come
    // from the peer.
    self.flag = Peer;
    PeerProcess process;
    ASSERT_TRUE(validatePeerInforamation(self, peer, false, process));
    EXPECT_EQ(self.selectedSizeOfStruct, 1042u);
    EXPECT_EQ(self.channelIdA, "vt.1_z-a");
    EXPECT_EQ(self.channelIdB, "vt.1_z-b");
    // The peer's sequence is the serial its first package will carry, so it becomes the next one
    // expected here.
    EXPECT_EQ(self.nextIncommingSerial, 77u);
    // Direction turned round, shared abilities and encryption added; the role, CheckSerial,
    // SayHello and IgnoreByebye stay the other side's.
    EXPECT_EQ(self.flag, uint32_t(Peer | Read | Write | SupportFragmental | EncryptWithPassword));
    EXPECT_EQ(self.maximumFragments, 1024u);
    EXPECT_EQ(self.encryption, "aes256");
    EXPECT_EQ(self.encryptionKey, "abcd");
    EXPECT_EQ(process.processId(), static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(process.isAlive());
    EXPECT_EQ(log.Count("Ipc::validatePeerInforamation, ipcId=0, mSelectedSizeOfStruct=1042", dvoutil::LOG_WARNING), 1u)
        << ::testing::PrintToString(log.texts());

    // A side that only reads makes this one only write; bits are only ever added.
    IpcPeer reader = validPeer();
    // SupportLargePayload without SupportFragmental, which gives 16384 fragments instead of 1024.
    reader.flag = Read | SupportLargePayload;
    IpcSelf writer;
    writer.flag = Peer | CheckSerial;
    ASSERT_TRUE(validatePeerInforamation(writer, reader, false, process));
    EXPECT_EQ(writer.flag, uint32_t(Peer | CheckSerial | Write | SupportLargePayload));
    EXPECT_EQ(writer.maximumFragments, 16384u);

    // A hello naming this side's own rings passes.
    IpcSelf mine;
    // The same peer whose rings were refused in the table's hello case passes once this side has
    // those names itself.
    mine.channelIdA = peer.channelIdA;
    mine.channelIdB = peer.channelIdB;
    EXPECT_TRUE(validatePeerInforamation(mine, peer, true, process));
}

TEST(IpcValidationTest, PeerWatchOutlivesTheCheck)
{
    // The pipe keeps the child alive for exactly as long as needed: it blocks in read until the
    // parent closes the write end. The child first closes its own copy of that end, as read would
    // otherwise never see the end of the file.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte;
        ::close(gate[1]);
        [[maybe_unused]] auto got = ::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    IpcPeer peer = validPeer();
    // A forked child runs the same executable, so the process name from validPeer() fits it as
    // well.
    peer.info.processId = static_cast<uint64_t>(child);
    IpcSelf self;
    PeerProcess process;
    EXPECT_TRUE(validatePeerInforamation(self, peer, false, process));
    // The child is still blocked on the pipe here, so it has to count as alive.
    EXPECT_TRUE(process.isAlive());
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
    // Reaped: the pid may name another process now, the pidfd still names the one checked.
    EXPECT_FALSE(process.isAlive());
}

TEST(IpcValidationTest, AnotherUsersProcessIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    // Two pipes for two waits: ready tells the parent that the child has changed its user, gate
    // holds the child until the check is over. Both are made before the fork so that the child
    // inherits them.
    int gate[2], ready[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 1;
        ::close(gate[1]);
        ::close(ready[0]);
        // The group is changed first, because a process that has given up root may no longer
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        [[maybe_unused]] auto put = ::write(ready[1], &byte, 1);
        [[maybe_unused]] auto got = ::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    // The parent has closed its own write end of ready by now. If the child fails to switch and
    // exits, the read returns 0 instead of blocking and the test stops there.
    char byte = 0;
    // One byte once the child runs as the other user; none when the switch failed.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    IpcPeer peer = validPeer();
    // The child is alive and runs the same executable, so pid and name both fit and its user is
    // the one thing left to refuse it for.
    peer.info.processId = static_cast<uint64_t>(child);
    IpcSelf self;
    PeerProcess process;
    EXPECT_FALSE(validatePeerInforamation(self, peer, false, process));
    EXPECT_FALSE(process.isOpen());
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace dvoutil::ipc_detail
