// The random bytes of ids and nonces: a forked child must not hand out what its parent
// hands out, although it inherits the parent's block of unused bytes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/random_pool.h"
#include "dvoutil/random_bytes.h"
#include "security/gcm_packet.h"
#include "stun/stun_random.h"

namespace {

constexpr size_t kDraw = 64;

struct Draw {
    std::array<uint8_t, kDraw> pool{};
    uint32_t stunId = 0;
    uint64_t r1 = 0;
    uint64_t r2 = 0;
};

Draw DrawAll()
{
    Draw d;
    EXPECT_TRUE(torvel::RandomBytes(d.pool.data(), d.pool.size()));
    d.stunId = torvel::stun::RandomU32();
    EXPECT_TRUE(torvel::security::DrawGcmRandom(d.r1, d.r2));
    return d;
}

TEST(RandomPool, ForkedChildDrawsOtherBytesThanItsParent)
{
    // The parent's block is filled before the fork, so the child inherits unused bytes.
    uint8_t warm[8];
    ASSERT_TRUE(torvel::RandomBytes(warm, sizeof warm));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        const Draw d = DrawAll();
        const ssize_t n = write(fds[1], &d, sizeof d);
        _exit(n == ssize_t(sizeof d) ? 0 : 1);
    }
    close(fds[1]);
    const Draw mine = DrawAll();
    Draw theirs;
    size_t got = 0;
    while (got < sizeof theirs) {
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(&theirs) + got, sizeof theirs - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof theirs);

    EXPECT_NE(std::memcmp(mine.pool.data(), theirs.pool.data(), kDraw), 0);
    EXPECT_NE(mine.stunId, theirs.stunId);
    EXPECT_TRUE(mine.r1 != theirs.r1 || mine.r2 != theirs.r2);
}

TEST(RandomPool, ThreadsAndDrawsGetDistinctBytes)
{
    // Across a block boundary and across threads: no 16-byte value comes twice.
    std::vector<std::array<uint8_t, 16>> values(600);
    for (size_t i = 0; i < 300; ++i) ASSERT_TRUE(torvel::RandomBytes(values[i].data(), 16));
    std::thread other([&] {
        for (size_t i = 300; i < values.size(); ++i) EXPECT_TRUE(torvel::RandomBytes(values[i].data(), 16));
    });
    other.join();
    for (size_t i = 0; i < values.size(); ++i)
        for (size_t j = i + 1; j < values.size(); ++j) EXPECT_NE(values[i], values[j]) << i << " " << j;

    // A draw longer than a block is filled completely.
    std::vector<uint8_t> big(10000, 0);
    ASSERT_TRUE(torvel::RandomBytes(big.data(), big.size()));
    size_t zeros = 0;
    for (uint8_t b : big) zeros += b == 0;
    EXPECT_LT(zeros, 200u);
}

TEST(RandomPool, AnInstalledTestSourceNeverReachesThePool)
{
    // A block drawn from a test's source would outlive the source in every thread.
    dvoutil::detail::setRandomSource([](void* out, size_t length) { std::memset(out, 0x5A, length); });
    std::array<uint8_t, 32> fromSource{};
    dvoutil::detail::fillRandom(fromSource.data(), fromSource.size());
    std::vector<uint8_t> pooled(2 * 4096 + 64);
    const bool drawn = torvel::RandomBytes(pooled.data(), pooled.size());
    dvoutil::detail::setRandomSource({});
    std::array<uint8_t, 32> expected;
    expected.fill(0x5A);
    EXPECT_EQ(fromSource, expected);
    ASSERT_TRUE(drawn);
    size_t same = 0;
    for (uint8_t b : pooled) same += b == 0x5A;
    EXPECT_LT(same, pooled.size() / 64);
}

}  // namespace
