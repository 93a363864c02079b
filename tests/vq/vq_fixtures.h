#pragma once

// What several transport test suites share: a suite that trusts one set of test
// certificates, a text sent as one block, and a connect waited for on the pumped thread.

#include <gtest/gtest.h>

#include <string>

#include "dorn/message_block.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/tls_verify.h"
#include "vq_support.h"

namespace vqtest {

// The suite's certificates are made once and trusted through the CA file while it runs.
class CertificateSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_certs = new TestCertificates;
        ASSERT_TRUE(s_certs->ok) << "openssl could not make the test certificates";
        ASSERT_EQ(vq::SetTlsCaFile(s_certs->CaFile()), CM_OK);
    }
    static void TearDownTestSuite()
    {
        vq::SetTlsCaFile("");
        delete s_certs;
        s_certs = nullptr;
    }

    static inline TestCertificates* s_certs = nullptr;
    PumpedThread m_thread;
};

inline CmResult SendText(ICmTransport* aTransport, const std::string& aBytes)
{
    CCmMessageBlock block(static_cast<uint32_t>(aBytes.size()), aBytes.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(aBytes.size()));
    return aTransport->SendData(block);
}

// A connector of aType to aPeer; returns once the verdict is in aRecorder (or the wait
// ran out). The connector's certificate id goes to aCertId (when given) before the
// connector is released; aRecorder.requestor is not to be used afterwards.
inline void ConnectAndWait(PumpedThread& aThread, uint32_t aType, const CCmInetAddr& aPeer,
                           ConnectRecorder& aRecorder, uint32_t* aCertId = nullptr)
{
    ICmConnector* connector = nullptr;
    ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(aType, connector), CM_OK);
    ASSERT_EQ(connector->AsycConnect(&aRecorder, aPeer), CM_OK);
    EXPECT_TRUE(aThread.PumpUntil([&] { return aRecorder.calls > 0; }, 10000)) << "no verdict";
    if (aCertId) *aCertId = aRecorder.requestor ? aRecorder.requestor->getExtId() : 0;
    aRecorder.requestor = nullptr;
    connector->ReleaseReference();
}

}  // namespace vqtest
