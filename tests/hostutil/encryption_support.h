#pragma once

// Helpers of the payload-encryption tests: a private key folder per test, files and
// shell commands for the openssl and python3 references.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "hostutil/user_key_store.h"
#include "support/peers.h"

namespace dvoutil::testing {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a shell command; true when it exits with 0.
inline bool Shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A temp folder whose "keys" subfolder (not made yet) is the process's key folder.
class KeyFolderTest : public ::testing::Test {
protected:
    KeyFolderTest()
        : m_root(testsupport::MakeTempDir("torvel-hostutil-keys")),
          m_keys(std::make_unique<detail::ScopedKeyDirectory>(m_root + "/keys"))
    {
    }
    ~KeyFolderTest() override
    {
        m_keys.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    std::string Root() const { return m_root; }
    std::string Keys() const { return m_root + "/keys"; }
    std::string KeyPath(const std::string& file) const { return Keys() + "/" + file; }

private:
    std::string m_root;
    std::unique_ptr<detail::ScopedKeyDirectory> m_keys;
};

}  // namespace dvoutil::testing
