// The codec is reentrant: threads encoding and checking under their own keys at the
// same time never see each other's keyed state.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stun/stun_codec.h"
#include "stun/stun_random.h"
#include "stun/stun_test_util.h"

using namespace stuntest;

// Four threads each run 200 rounds of encoding, decoding and checking, switching between two keys
// of their own every round. They share just the atomic failure counter, which is asserted on once,
// after all of them have been joined.
TEST(StunConcurrency, ThreadsKeepTheirOwnKeys)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop goes on changing it while the threads run.
        threads.emplace_back([t, &failures] {
            const std::string keys[2] = {"thread-key-" + std::to_string(t), "other-key-" + std::to_string(t)};
            for (int i = 0; i < 200; ++i) {
                const std::string& key = keys[i % 2];
                tagStunMessage m = Cleared();
                stunlib_createId(m.msgHdr.id, torvel::stun::RandomU32(), static_cast<uint8_t>(t));
                m.hasPriority = 1;
                m.priority = static_cast<uint32_t>(i);
                const auto bytes = Encode(m, &key);
                tagStunMessage d;
                // Even rounds sign with keys[0] and must fail under keys[1]; odd rounds the
                // reverse.
                if (bytes.empty() || !Decode(bytes, d) || !Check(bytes, d, key) || Check(bytes, d, keys[1 - i % 2]))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}
