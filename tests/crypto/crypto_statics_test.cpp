// ICmCrypto's Base64 and file statics.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "security/crypto.h"

namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/torvel-crypto-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf " + m_path).c_str()); }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(char(i * 7));
}

TEST(CryptoStatics, Base64BothWays) {
    struct Case {
        std::string plain;
        std::string text;
    };
    for (const Case& c : {Case{"abc", "YWJj"}, Case{"\xff", "/w=="}, Case{"", ""}, Case{"abcd", "YWJjZA=="}}) {
        uint8_t* out = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(ICmCrypto::Base64(reinterpret_cast<const uint8_t*>(c.plain.data()), uint32_t(c.plain.size()), 1,
                                    out, length),
                  CM_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.text);
        ICmCrypto::Free(out);
        out = nullptr;
        ASSERT_EQ(ICmCrypto::Base64(reinterpret_cast<const uint8_t*>(c.text.data()), uint32_t(c.text.size()), 0, out,
                                    length),
                  CM_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.plain);
        ICmCrypto::Free(out);
    }
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ICmCrypto::Base64(reinterpret_cast<const uint8_t*>("YWJjZ"), 5, 0, out, length), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(ICmCrypto::Base64(nullptr, 4, 0, out, length), CM_ERROR_NULL_POINTER);
}

TEST(CryptoStatics, ReadFromFileCutsAt4096) {
    TempDir dir;
    struct Case {
        size_t size;
        int32_t expected;
    };
    for (const Case& c : {Case{1, 1}, Case{4096, 4096}, Case{5000, 4096}}) {
        const std::string path = dir.File("in.bin");
        WriteFile(path, c.size);
        uint8_t* out = nullptr;
        int32_t length = -5;
        ASSERT_EQ(ICmCrypto::ReadFromFile(path.c_str(), out, length), CM_OK) << c.size;
        EXPECT_EQ(length, c.expected);
        for (int32_t i = 0; i < length; ++i) ASSERT_EQ(out[i], uint8_t(i * 7)) << i;
        ICmCrypto::Free(out);
    }
}

TEST(CryptoStatics, ReadFromFileFailsWhenNothingIsRead) {
    TempDir dir;
    const std::string empty = dir.File("empty");
    WriteFile(empty, 0);
    for (const std::string& path : {empty, dir.File("missing"), std::string("/tmp")}) {
        uint8_t* out = nullptr;
        int32_t length = 0;
        EXPECT_EQ(ICmCrypto::ReadFromFile(path.c_str(), out, length), CM_ERROR_FAILURE) << path;
        EXPECT_EQ(out, nullptr) << path;
    }
    uint8_t* out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(ICmCrypto::ReadFromFile(nullptr, out, length), CM_ERROR_NULL_POINTER);
}

TEST(CryptoStatics, SaveToFileWritesPrivately) {
    TempDir dir;
    const std::string path = dir.File("key.pem");
    const std::string secret = "-----BEGIN PRIVATE KEY-----";
    ASSERT_EQ(ICmCrypto::SaveToFile(reinterpret_cast<const uint8_t*>(secret.data()), int32_t(secret.size()),
                                    path.c_str()),
              CM_OK);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    uint8_t* out = nullptr;
    int32_t length = 0;
    ASSERT_EQ(ICmCrypto::ReadFromFile(path.c_str(), out, length), CM_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), secret);
    ICmCrypto::Free(out);

    // Saving again replaces the contents.
    ASSERT_EQ(ICmCrypto::SaveToFile(reinterpret_cast<const uint8_t*>("x"), 1, path.c_str()), CM_OK);
    ASSERT_EQ(ICmCrypto::ReadFromFile(path.c_str(), out, length), CM_OK);
    EXPECT_EQ(length, 1);
    ICmCrypto::Free(out);
}

TEST(CryptoStatics, SaveToFileReportsFailedWrites) {
    TempDir dir;
    const uint8_t data[3] = {1, 2, 3};
    // /dev/full accepts the open and fails every write.
    EXPECT_EQ(ICmCrypto::SaveToFile(data, 3, "/dev/full"), CM_ERROR_FAILURE);
    EXPECT_EQ(ICmCrypto::SaveToFile(data, 3, dir.File("no/such/dir").c_str()), CM_ERROR_FAILURE);
    EXPECT_EQ(ICmCrypto::SaveToFile(nullptr, 3, dir.File("a").c_str()), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(ICmCrypto::SaveToFile(data, 3, nullptr), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(ICmCrypto::SaveToFile(data, -1, dir.File("a").c_str()), CM_ERROR_INVALID_ARG);
}

}  // namespace
