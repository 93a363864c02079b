#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "dorn/clock.h"
#include "vq/dns_manager.h"
#include "vq/net_result.h"
#include "vq/scripted_backend.h"
#include "vq_support.h"

namespace {

struct ObserverRecorder : ICmObserver {
    void OnObserve(const char* aTopic, void* aData) override
    {
        topics.push_back(aTopic ? aTopic : "");
        results.push_back(aData ? *static_cast<uint32_t*>(aData) : 0xFFFFFFFF);
    }
    std::vector<std::string> topics;
    std::vector<uint32_t> results;
};

std::string AddressText(const sockaddr* aAddr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (aAddr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(aAddr)->sin_addr, text, sizeof(text));
    } else {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(aAddr)->sin6_addr, text, sizeof(text));
    }
    return text;
}

class DnsManagerTest : public ::testing::Test {
protected:
    DnsManagerTest() : m_install(m_backend)
    {
        CCmDnsManager::Instance()->ClearCache();
        CCmDns6Manager::Instance()->ClearCache();
    }
    ~DnsManagerTest() override
    {
        CCmDnsManager::Instance()->CancelResolve(&m_observer);
        CCmDns6Manager::Instance()->CancelResolve(&m_observer);
        m_thread.Pump();
    }

    dorn::ScopedManualClock m_clock;
    vqtest::PumpedThread m_thread;
    vq::CCmScriptedBackend m_backend;
    vq::ScopedNetBackend m_install;
    ObserverRecorder m_observer;
};

TEST_F(DnsManagerTest, LiteralsAnswerAtOnce)
{
    CCmDnsRecord* v4 = nullptr;
    ASSERT_EQ(CCmDnsManager::Instance()->AsyncResolve(v4, "192.0.2.7", &m_observer), CM_OK);
    ASSERT_NE(v4, nullptr);
    uint32_t size = 0;
    const sockaddr* sa = v4->GetSockAddr(2, size);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(size, sizeof(sockaddr_in));
    EXPECT_EQ(AddressText(sa), "192.0.2.7");
    EXPECT_EQ(v4->GetSockAddr(23, size), nullptr) << "not the record's family";
    v4->ReleaseReference();

    CCmDns6Record* v6 = nullptr;
    ASSERT_EQ(CCmDns6Manager::Instance()->AsyncResolve(v6, "2001:db8::5", &m_observer), CM_OK);
    sa = v6->GetSockAddr(23, size);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(size, sizeof(sockaddr_in6));
    EXPECT_EQ(AddressText(sa), "2001:db8::5");
    v6->ReleaseReference();
    EXPECT_EQ(m_backend.DnsLookups(), 0u);
    m_thread.Pump();
    EXPECT_TRUE(m_observer.topics.empty());
}

TEST_F(DnsManagerTest, ANameIsResolvedLaterThenAnsweredFromTheCacheUntilItExpires)
{
    m_backend.ScriptDns("media.example", AF_INET, CM_OK, {"198.51.100.1", "198.51.100.2"});
    m_backend.ScriptDns("media.example", AF_INET6, CM_OK, {"2001:db8::1"});
    CCmDnsRecord* v4 = nullptr;
    CCmDns6Record* v6 = nullptr;
    EXPECT_EQ(CCmDnsManager::Instance()->AsyncResolve(v4, "media.example", &m_observer), vq::CM_ERROR_DNS_PENDING);
    EXPECT_EQ(CCmDns6Manager::Instance()->AsyncResolve(v6, "media.example", &m_observer), vq::CM_ERROR_DNS_PENDING);
    EXPECT_TRUE(m_observer.topics.empty()) << "never inside the request, even when the answer is ready";
    m_thread.Pump();
    EXPECT_EQ(m_observer.topics, (std::vector<std::string>{"DnsManager", "Dns6Manager"}));
    EXPECT_EQ(m_observer.results, (std::vector<uint32_t>{0, 0}));

    ASSERT_EQ(CCmDnsManager::Instance()->AsyncResolve(v4, "media.example", &m_observer), CM_OK);
    EXPECT_EQ(v4->GetSockAddrCount(), 2u);
    uint32_t size = 0;
    EXPECT_EQ(AddressText(v4->GetSockAddr(2, size)), "198.51.100.1");
    v4->ReleaseReference();
    ASSERT_EQ(CCmDns6Manager::Instance()->AsyncResolve(v6, "media.example", &m_observer), CM_OK);
    v6->ReleaseReference();
    EXPECT_EQ(m_backend.DnsLookups(), 2u);

    m_clock->AdvanceMillis(300'000);
    EXPECT_EQ(CCmDnsManager::Instance()->AsyncResolve(v4, "media.example", &m_observer), vq::CM_ERROR_DNS_PENDING);
    m_thread.Pump();
    EXPECT_EQ(m_backend.DnsLookups(), 3u);
}

TEST_F(DnsManagerTest, ACancelledRequestHearsNothingAndOthersStillDo)
{
    m_backend.ScriptDns("slow.example", AF_INET, CM_OK, {"203.0.113.9"}, /*held=*/true);
    ObserverRecorder other;
    CCmDnsRecord* record = nullptr;
    EXPECT_EQ(CCmDnsManager::Instance()->AsyncResolve(record, "slow.example", &m_observer), vq::CM_ERROR_DNS_PENDING);
    EXPECT_EQ(CCmDnsManager::Instance()->AsyncResolve(record, "slow.example", &other), vq::CM_ERROR_DNS_PENDING);
    EXPECT_EQ(m_backend.DnsLookups(), 1u) << "one lookup for both";
    CCmDnsManager::Instance()->CancelResolve(&m_observer);
    EXPECT_EQ(m_backend.ReleaseDns("slow.example", AF_INET), 1u);
    m_thread.Pump();
    EXPECT_TRUE(m_observer.topics.empty());
    EXPECT_EQ(other.results, (std::vector<uint32_t>{0}));

    // Cancelled after the answer was posted, before it ran: still nothing.
    m_backend.ScriptDns("late.example", AF_INET, CM_OK, {"203.0.113.10"});
    EXPECT_EQ(CCmDnsManager::Instance()->AsyncResolve(record, "late.example", &m_observer), vq::CM_ERROR_DNS_PENDING);
    CCmDnsManager::Instance()->CancelResolve(&m_observer);
    m_thread.Pump();
    EXPECT_TRUE(m_observer.topics.empty());
}

TEST_F(DnsManagerTest, AnUnknownNameFailsAndIsTriedAgainNextTime)
{
    CCmDnsRecord* record = nullptr;
    EXPECT_EQ(CCmDnsManager::Instance()->AsyncResolve(record, "nowhere.invalid", &m_observer),
              vq::CM_ERROR_DNS_PENDING);
    m_thread.Pump();
    ASSERT_EQ(m_observer.results.size(), 1u);
    EXPECT_EQ(m_observer.results[0], CM_ERROR_NETWORK_DNS_FAILURE);
    EXPECT_EQ(CCmDnsManager::Instance()->AsyncResolve(record, "nowhere.invalid", &m_observer),
              vq::CM_ERROR_DNS_PENDING);
    m_thread.Pump();
    EXPECT_EQ(m_backend.DnsLookups(), 2u);
    // A literal of the other family is no answer for this family.
    EXPECT_EQ(CCmDnsManager::Instance()->AsyncResolve(record, "::1", &m_observer), vq::CM_ERROR_DNS_PENDING);
    m_thread.Pump();
    EXPECT_EQ(m_observer.results.back(), CM_ERROR_NETWORK_DNS_FAILURE);
}

TEST(DnsManagerSockets, LocalhostResolvesOffThread)
{
    vqtest::PumpedThread thread;
    CCmDnsManager::Instance()->ClearCache();
    ObserverRecorder observer;
    CCmDnsRecord* record = nullptr;
    CmResult rv = CCmDnsManager::Instance()->AsyncResolve(record, "localhost", &observer);
    ASSERT_EQ(rv, vq::CM_ERROR_DNS_PENDING);
    ASSERT_TRUE(thread.PumpUntil([&] { return !observer.results.empty(); }));
    EXPECT_EQ(observer.topics[0], "DnsManager");
    EXPECT_EQ(observer.results[0], CM_OK);
    ASSERT_EQ(CCmDnsManager::Instance()->AsyncResolve(record, "localhost", &observer), CM_OK);
    uint32_t size = 0;
    EXPECT_EQ(AddressText(record->GetSockAddr(2, size)), "127.0.0.1");
    record->ReleaseReference();
}

}  // namespace
