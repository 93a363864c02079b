#pragma once

#include <cstddef>
#include <cstdint>

namespace dvoutil {

// One package of an inter-process channel, exactly as it lies in a ring slot: 1042 bytes,
// fields packed without gaps, host byte order. Slots start at even offsets only, so the
// 4-byte fields are unaligned; copy fields out by value.
#pragma pack(push, 1)
struct IpcMetaPackage {
    static constexpr uint16_t kSize = 1042;
    static constexpr uint16_t kMaxPayload = 1024;

    uint16_t sizeOfStruct;
    uint16_t flags;
    uint16_t commandId;
    uint16_t invokeId;
    uint32_t serial;
    uint32_t timestamp;
    uint16_t payloadLength;
    uint8_t payload[kMaxPayload];
};
#pragma pack(pop)

static_assert(sizeof(IpcMetaPackage) == IpcMetaPackage::kSize);
static_assert(offsetof(IpcMetaPackage, serial) == 8);
static_assert(offsetof(IpcMetaPackage, payloadLength) == 16);
static_assert(offsetof(IpcMetaPackage, payload) == 18);

}  // namespace dvoutil
