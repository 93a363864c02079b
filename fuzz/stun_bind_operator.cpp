// What the binding operator makes of received bytes: over UDP and over a stream, with
// and without detection and a kept nomination id. The first input byte picks the mode;
// the rest is the received unit.

#include <cstdint>
#include <string>

#include "dorn/message_block.h"
#include "stun/stun_bind_operator.h"
#include "stun/stun_diag.h"
#include "vq/inet_addr.h"
#include "vq/scripted_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static vq::CCmScriptedTransport* const transport = [] {
        torvel::stun::SetDiagSink(nullptr);
        auto* t = new vq::CCmScriptedTransport(nullptr, 0x20002, CCmInetAddr("192.0.2.1", 3478));
        t->AddReference();
        return t;
    }();
    if (size < 1 || size > 70000) return 0;
    const uint8_t mode = data[0];
    CMmStunBindOperator op(1);
    op.Initialize("fuzz-local-pwd", "lu", "fuzz-peer-pwd", "pu", (mode & 0x1) ? 0 : 1);
    op.SetStunDetection((mode & 0x2) != 0);
    std::string candidate;
    if (mode & 0x4) candidate.assign("\x00\x00\x00\x01\x00\x07\x00\x00\x55\x66\x77\x88", 12);
    const uint32_t n = static_cast<uint32_t>(size - 1);
    CCmMessageBlock block(n, reinterpret_cast<const char*>(data + 1), 0, n);
    (void)op.IsStunMessage(block);
    (void)op.ProcessStunMessage(block, transport, (mode & 0x8) ? &candidate : nullptr);
    transport->TakeSent();
    return 0;
}
