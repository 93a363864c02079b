/*
 * Checks the library's entry function with the module handle recorded at loading, and a
 * process-wide redirect address used from many threads. The address has to be empty when its test
 * begins, and the test leaves it empty again.
 */
#include "foundation/library_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "dvoutil/lifecycle.h"
#include "foundation/redirect_mcc.h"

namespace torvel {
namespace {

TEST(LibraryEntryTest, ReasonsAndTheModuleHandle)
{
    testsupport::ScopedCapture capture;
    for (uint32_t reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1);
    EXPECT_TRUE(capture.texts().empty());
    // A reason outside the known ones is logged, yet the result is still 1, so loading is not
    // refused.
    EXPECT_EQ(DllMain(nullptr, 7, nullptr), 1);
    EXPECT_THAT(capture.texts(), ::testing::ElementsAre("[QAL-SESSION]DllMain DllMain:31 Failed: FALSE"));
    // Loading recorded where the library lies.
    EXPECT_NE(ModuleHandle(), nullptr);
    EXPECT_FALSE(dvoutil::isUninitialized());
}

TEST(LibraryEntryTest, RedirectAddressIsSharedAcrossThreads)
{
    EXPECT_TRUE(RedirectMccAddress::IsEmpty());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                if (i % 3 == 2)
                    RedirectMccAddress::Clear();
                else
                    RedirectMccAddress::Save("https://mcc" + std::to_string(t) + ".example/redirect");
                // Another thread may have saved or cleared the address since, so the check accepts
                // any whole value or none, not this thread's own.
                const CCmString seen = RedirectMccAddress::Get();
                EXPECT_TRUE(seen.empty() || seen.rfind("https://mcc", 0) == 0);
            }
        });
    for (auto& thread : threads) thread.join();
    // With the threads joined nobody else writes, so the exact value can be checked.
    RedirectMccAddress::Save("https://mcc.example");
    EXPECT_EQ(RedirectMccAddress::Get(), "https://mcc.example");
    RedirectMccAddress::Clear();
    EXPECT_TRUE(RedirectMccAddress::IsEmpty());
}

}  // namespace
}  // namespace torvel
