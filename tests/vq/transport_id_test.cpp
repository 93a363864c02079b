// The id byte every transport gets when it is made: the STUN requests of a client's
// connections carry it, so that the server can tell them apart.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vq/inet_addr.h"
#include "vq/scripted_backend.h"

namespace {

TEST(TransportIdByte, AnyRunOf255LiveTransportsHoldsDistinctBytes)
{
    std::vector<vq::CCmScriptedTransport*> live;
    std::set<uint8_t> bytes;
    // More than one turn of the cycle, so that a run across its end is covered too.
    for (int i = 0; i < 300; ++i) {
        auto* t = new vq::CCmScriptedTransport(nullptr, 0x20002, CCmInetAddr("192.0.2.1", 3478));
        t->AddReference();
        live.push_back(t);
    }
    for (size_t first : {size_t(0), size_t(45)}) {
        bytes.clear();
        for (size_t i = first; i < first + 255; ++i) {
            EXPECT_NE(live[i]->GetIdByte(), 0) << "transport " << i;
            bytes.insert(live[i]->GetIdByte());
        }
        EXPECT_EQ(bytes.size(), 255u) << "from transport " << first;
    }
    // The 256th made after one has its byte again.
    EXPECT_EQ(live[255]->GetIdByte(), live[0]->GetIdByte());
    for (auto* t : live) t->ReleaseReference();
}

}  // namespace
