// A channel's password and first numbers.
#include <gtest/gtest.h>

#include <cstring>
// GCC 12 sees std::regex's own state copies as maybe uninitialised under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>

#include "dvoutil/random_bytes.h"
#include "hostutil/ipc_random.h"

namespace dvoutil::ipc_detail {
namespace {

// Replaces the random source for the whole process, so instances must not overlap; on leaving the
// scope an empty source is set, and the draws after it vary again.
struct ScopedRandomSource {
    explicit ScopedRandomSource(uint8_t byte)
    {
        detail::setRandomSource([byte](void* out, size_t length) { std::memset(out, byte, length); });
    }
    ~ScopedRandomSource() { detail::setRandomSource({}); }
};

TEST(IpcRandomTest, PasswordForm)
{
    {
        ScopedRandomSource zeros(0x00);
        EXPECT_EQ(generateEncryptionKey(), "00");
    }
    {
        // The key reads as two numbers of at most 0x7fff in unpadded hex: all ones give 7fff
        // twice, all zeros a single digit each. Hence two to eight characters below.
        ScopedRandomSource ones(0xFF);
        EXPECT_EQ(generateEncryptionKey(), "7fff7fff");
    }
    const std::regex form("^[0-9a-f]{2,8}$");
    std::set<std::string> keys;
    for (int i = 0; i < 200; ++i) {
        const std::string key = generateEncryptionKey();
        EXPECT_TRUE(std::regex_match(key, form)) << key;
        keys.insert(key);
    }
    EXPECT_GT(keys.size(), 190u);
}

TEST(IpcRandomTest, FirstNumbersSpread)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        const uint32_t n = drawFirstNumber();
        EXPECT_LE(n, 32767u);
        seen.insert(n);
    }
    // Among 32768 values, 200 even draws repeat less than once on average, so over 190 leaves
    // ample room for chance.
    EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace dvoutil::ipc_detail
