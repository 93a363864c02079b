// The STUN decoder with its integrity and fingerprint checks, the printers, and a
// re-encoding of whatever was decoded.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stun/stun_codec.h"
#include "stun/stun_diag.h"
#include "stun/stun_print.h"
#include "stun/stun_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* const sink = [] {
        torvel::stun::SetDiagSink(nullptr);
        return std::fopen("/dev/null", "w");
    }();
    if (size > 70000) return 0;
    const uint32_t n = static_cast<uint32_t>(size);

    tagStunMessage message;
    tagStunUnknownList unknowns;
    // The first bytes decide whether the debug printers run too.
    FILE* stream = size > 0 && (data[0] & 0x80) == 0 && (size % 7) == 0 ? sink : nullptr;
    const bool ok = stunlib_DecodeMessage(data, n, &message, &unknowns, stream);
    static const char kKey[] = "VOkJxbRl1RmTxUk/WvJxBt";
    (void)stunlib_checkIntegrity(data, n, &message, reinterpret_cast<const uint8_t*>(kKey), sizeof kKey - 1);
    if (!ok) return 0;
    if (message.msgHdr.length >= 8) {
        const uint32_t last = 20u + message.msgHdr.length - 4;
        (void)stunlib_checkFingerprint(data, last);
    }
    stunlib_printMessage(stream, &message);

    // What was read encodes again (DATA still points into the input).
    static uint8_t out[70000];
    const uint32_t written = stunlib_encodeMessage(
        &message, out, sizeof out, reinterpret_cast<const uint8_t*>(kKey), sizeof kKey - 1, nullptr);
    if (written != 0) {
        tagStunMessage again;
        if (!stunlib_DecodeMessage(out, written, &again, nullptr, nullptr)) __builtin_trap();
        if (!stunlib_checkIntegrity(out, written, &again, reinterpret_cast<const uint8_t*>(kKey),
                                    sizeof kKey - 1))
            __builtin_trap();
    }
    return 0;
}
