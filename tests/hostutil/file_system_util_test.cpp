#include <torvel/dvoutil/file_system_util.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dvoutil/scrub.h"
#include "dvoutil/string_util.h"
#include "support/log_capture.h"
#include "support/peers.h"

namespace dvoutil {
namespace {

using testsupport::FreshLogCapture;

std::u16string U16(const std::string& utf8) { return StringUtil::utf8toUnicode(utf8); }

TEST(FileSystemUtilTest, IsPathEqual)
{
    struct Case {
        std::u16string first;
        std::u16string second;
        bool equal;
    };
    const Case cases[] = {
        {u"C:\\Temp\\", u"c:\\temp", true},
        {u"C:\\Data\\", u"c:\\data", true},
        {u"", u"", true},
        {u"", u"c:\\data", false},
        {u"c:\\data", u"", false},
        {u"C:\\Data\\\\", u"c:\\data", false},  // only one trailing backslash goes
        {u"C:/Data", u"C:\\Data", false},       // slashes are not backslashes
        {u"/tmp/Dir/", u"/TMP/dir", true},
        {u"/tmp/dir//", u"/tmp/dir", false},
        {u"/tmp/dir\\", u"/tmp/dir/", true},
        {u"\u00C4", u"\u00E4", false},  // only A-Z are lowered
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileSystemUtil::isPathEqual(c.first, c.second), c.equal)
            << StringUtil::unicodetoUtf8(c.first) << " | " << StringUtil::unicodetoUtf8(c.second);
}

TEST(FileSystemUtilTest, JoinPath)
{
    struct Case {
        std::u16string first;
        std::u16string second;
        char separator;
        std::u16string joined;
    };
    const Case cases[] = {
        {u"C:\\a", u"b.txt", '\\', u"C:\\a\\b.txt"},
        {u"C:\\a\\", u"b.txt", '\\', u"C:\\a\\b.txt"},
        {u"", u"b.txt", '\\', u"b.txt"},
        {u"C:\\a", u"\\b.txt", '\\', u"C:\\a\\\\b.txt"},  // the second path stays as it is
        {u"/tmp", u"x", '/', u"/tmp/x"},
        {u"C:\\a\\", u"b", '/', u"C:\\a\\/b"},
        {u"/tmp", u"", '/', u"/tmp/"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileSystemUtil::joinPath(c.first, c.second, c.separator), c.joined);
}

TEST(FileSystemUtilTest, CompareVersion)
{
    struct Case {
        const char* first;
        const char* second;
        int fields;
        int32_t difference;
    };
    const Case cases[] = {
        {"10.2.1", "10.4.0", 0, 0},
        {"10.2.1", "10.4.0", 5, 0},
        {"10.2.1", "10.4.0", -1, 0},
        {"10.2.1", "10.4.0", 1, 0},
        {"10.2.1", "10.4.0", 2, -2},
        {"1.2.3", "1.2.10", 3, -7},
        {"1.2.10", "1.2.3", 4, 7},
        {"2,1", "2.1", 2, 0},
        {" 3 . 4 ", "3,5", 2, -1},
        {"", "1.0", 2, 0},
        {"1.0", "", 2, 0},
        // Missing fields count 0.
        {"1.2", "1.2.3", 3, -3},
        {"1.2", "1.2.0.0", 4, 0},
        {"7", "6.9", 2, 1},
        // Pieces that do not begin with a number count 0.
        {"1.x", "1.0", 2, 0},
        {"1.5beta", "1.4", 2, 1},
        {"-1.0", "1.0", 1, -2},
        // The difference of two extreme fields is held, not wrapped.
        {"2147483647", "-2147483648", 1, INT32_MAX},
        {"-2147483648", "2147483647", 1, INT32_MIN},
        {"99999999999", "0", 1, INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileSystemUtil::compareVersion(c.first, c.second, c.fields), c.difference)
            << c.first << " | " << c.second << " | " << c.fields;
}

class FileSystemUtilFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = testsupport::MakeTempDir("torvel-hostutil-files");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

TEST_F(FileSystemUtilFilesTest, WriteThenReadBack)
{
    const std::u16string path = U16(Path("notes.txt"));
    const std::string content = "first line\nsecond line\n\nlast";
    ASSERT_TRUE(FileSystemUtil::writeFile(path, content));
    EXPECT_TRUE(FileSystemUtil::isFileExists(path));
    EXPECT_EQ(FileSystemUtil::readFileAsText(path), content);
    const SharedBytes bytes = FileSystemUtil::readFileAsBin(path);
    ASSERT_EQ(bytes.length, content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data.get()), bytes.length), content);

    // Writing again truncates; bytes of any value pass unchanged.
    const std::string binary("\r\n\0\xFF\x80z", 6);
    ASSERT_TRUE(FileSystemUtil::writeFile(path, binary));
    EXPECT_EQ(FileSystemUtil::readFileAsText(path), binary);
    const SharedBytes raw = FileSystemUtil::readFileAsBin(path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data.get()), raw.length), binary);

    EXPECT_TRUE(FileSystemUtil::deleteFile(path));
    EXPECT_FALSE(FileSystemUtil::isFileExists(path));
    EXPECT_FALSE(FileSystemUtil::deleteFile(path));
}

TEST_F(FileSystemUtilFilesTest, WidePathsReachTheSystemAsUtf8)
{
    const std::string name = "caf\xC3\xA9-\xE6\x97\xA5.txt";
    ASSERT_TRUE(FileSystemUtil::writeFile(U16(Path(name)), "x"));
    std::ifstream in(Path(name));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
    EXPECT_TRUE(FileSystemUtil::isFileExists(u"/tmp"));  // directories exist too
}

TEST_F(FileSystemUtilFilesTest, PathsWithANulNameNoFile)
{
    ASSERT_TRUE(FileSystemUtil::writeFile(U16(Path("a")), "x"));
    std::u16string cut = U16(Path("a"));
    cut += u'\0';
    cut += u"b";
    EXPECT_FALSE(FileSystemUtil::isFileExists(cut));
    EXPECT_FALSE(FileSystemUtil::writeFile(cut, "y"));
    EXPECT_EQ(FileSystemUtil::readFileAsText(cut), "");
    EXPECT_FALSE(FileSystemUtil::deleteFile(cut));
    EXPECT_EQ(FileSystemUtil::readFileAsText(U16(Path("a"))), "x");
}

TEST_F(FileSystemUtilFilesTest, EmptyAndMissingFiles)
{
    FreshLogCapture log;
    const std::string empty = Path("empty.bin");
    ASSERT_TRUE(FileSystemUtil::writeFile(U16(empty), ""));
    SharedBytes bytes = FileSystemUtil::readFileAsBin(U16(empty));
    EXPECT_EQ(bytes.length, 0u);
    EXPECT_EQ(bytes.data, nullptr);
    EXPECT_EQ(log.Find("file size <= 0"),
              "dvoutil::FileSystemUtil::readFileAsBin, file size <= 0, filePath=" + empty + ", size=0");
    EXPECT_EQ(FileSystemUtil::readFileAsText(U16(empty)), "");

    const std::string missing = Path("missing.bin");
    bytes = FileSystemUtil::readFileAsBin(U16(missing));
    EXPECT_EQ(bytes.length, 0u);
    EXPECT_EQ(bytes.data, nullptr);
    EXPECT_EQ(log.Find("can't open file"),
              "dvoutil::FileSystemUtil::readFileAsBin, can't open file, filePath=" + missing);
    EXPECT_EQ(log.Lines().back().level, 3u);
    EXPECT_EQ(log.Lines().back().tag, "DVOUtility");
    EXPECT_EQ(FileSystemUtil::readFileAsText(U16(missing)), "");
    EXPECT_FALSE(FileSystemUtil::isFileExists(U16(missing)));

    EXPECT_EQ(FileSystemUtil::readFileAsText(u""), "");
    EXPECT_FALSE(FileSystemUtil::writeFile(u"", "x"));
    EXPECT_FALSE(FileSystemUtil::isFileExists(u""));
    // A directory opens but cannot be read.
    EXPECT_EQ(FileSystemUtil::readFileAsText(U16(m_dir)), "");
    EXPECT_EQ(FileSystemUtil::readFileAsBin(U16(m_dir)).length, 0u);
}

TEST_F(FileSystemUtilFilesTest, LoggedPathsAreScrubbed)
{
    FreshLogCapture log;
    const std::string path = Path("C:\\Users\\jdoe\\missing.bin");
    FileSystemUtil::readFileAsBin(U16(path));
    const std::string line = log.Find("can't open file");
    EXPECT_NE(line.find("filePath=" + scrub(path, 0)), std::string::npos) << line;
    EXPECT_EQ(line.find("jdoe"), std::string::npos) << line;
}

TEST_F(FileSystemUtilFilesTest, ShortReadFails)
{
    // sysfs attributes report a size of 4,096 bytes and hold fewer.
    const std::string attribute = "/sys/devices/system/cpu/online";
    struct stat info {};
    ASSERT_EQ(::stat(attribute.c_str(), &info), 0);
    ASSERT_EQ(info.st_size, 4096);
    FreshLogCapture log;
    const SharedBytes bytes = FileSystemUtil::readFileAsBin(U16(attribute));
    EXPECT_EQ(bytes.length, 0u);
    EXPECT_EQ(bytes.data, nullptr);
    const std::string line = log.Find("short read");
    EXPECT_EQ(line.rfind("dvoutil::FileSystemUtil::readFileAsBin, short read, filePath=" + attribute + ", size=4096, read=", 0),
              0u)
        << line;
    EXPECT_FALSE(FileSystemUtil::readFileAsText(U16(attribute)).empty());
}

TEST_F(FileSystemUtilFilesTest, FilesOf4GiBAreRefused)
{
    // Sparse: nothing of it is written or read.
    const std::string path = Path("huge.bin");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
    ::close(fd);
    FreshLogCapture log;
    const SharedBytes bytes = FileSystemUtil::readFileAsBin(U16(path));
    EXPECT_EQ(bytes.length, 0u);
    EXPECT_EQ(log.Find("file too large"),
              "dvoutil::FileSystemUtil::readFileAsBin, file too large, filePath=" + path + ", size=4294967296");
}

TEST_F(FileSystemUtilFilesTest, FailedWritesReportFalse)
{
    // /dev/full opens and takes bytes into the buffer; the flush at the close fails.
    EXPECT_FALSE(FileSystemUtil::writeFile(u"/dev/full", "a few bytes"));
    EXPECT_FALSE(FileSystemUtil::writeFile(u"/dev/full", std::string(1 << 20, 'x')));
    EXPECT_FALSE(FileSystemUtil::writeFile(U16(Path("no/such/folder/file")), "x"));
}

}  // namespace
}  // namespace dvoutil
