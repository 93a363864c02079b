// The middlebox-metadata decoders, on their own and inside a message.

#include "stun/stun_middlebox.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "stun/stun_codec.h"
#include "stun/stun_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (torvel::stun::SetDiagSink(nullptr), true);
    (void)quiet;
    if (size < 1 || size > 4096) return 0;
    const uint16_t types[] = {STUN_ATTR_MdAgent, STUN_ATTR_MdRespUp, STUN_ATTR_MdRespDn, STUN_ATTR_MdU16};
    const uint16_t type = types[data[0] & 3];
    const uint8_t* value = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);

    // The value alone, with the declared length up to what is there.
    tagStunMessage message;
    std::memset(&message, 0, sizeof message);
    if (type == STUN_ATTR_MdAgent)
        maliceDecodeAgent(value, length, length, &message);
    else if (type != STUN_ATTR_MdU16)
        maliceDecodeResp(type, value, length, length, &message);

    // The same bytes as an attribute of a request, with a key, and encoded back.
    if (length > 0xFFF0) return 0;
    std::vector<uint8_t> msg(20 + 4 + ((length + 3) & ~3u), 0);
    msg[1] = 0x01;
    const uint16_t body = static_cast<uint16_t>(msg.size() - 20);
    msg[2] = static_cast<uint8_t>(body >> 8);
    msg[3] = static_cast<uint8_t>(body);
    msg[4] = 0x21, msg[5] = 0x12, msg[6] = 0xA4, msg[7] = 0x42;
    msg[20] = static_cast<uint8_t>(type >> 8);
    msg[21] = static_cast<uint8_t>(type);
    msg[22] = static_cast<uint8_t>(length >> 8);
    msg[23] = static_cast<uint8_t>(length);
    if (length) std::memcpy(msg.data() + 24, value, length);
    if (stunlib_DecodeMessage(msg.data(), static_cast<uint32_t>(msg.size()), &message, nullptr, nullptr)) {
        uint8_t out[512];
        const uint8_t key[] = "k";
        (void)stunlib_encodeMessage(&message, out, sizeof out, key, 1, nullptr);
    }
    return 0;
}
