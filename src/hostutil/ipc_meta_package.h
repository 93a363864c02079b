#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The bits of a package's `flags`.
enum IpcMetaCommandFlag : uint16_t {
    Fragment = 0x1,          // every package of a message but its last
    LastFragment = 0x2,      // the last (or only) package of a message
    JsonPayload = 0x4,       // the message carries text (or nothing)
    BinaryPayload = 0x8,     // the message carries bytes
    ResponseRequired = 0x10,  // the sender waits for a response
    Request = 0x20,
    Response = 0x40,
    Sensitive = 0x80,        // the payload is encrypted
};

// "ipcMetaCommandFlag:" and "Fragment|", "LastFragment|", ... for each set bit up to 0x80.
std::string metaCommandFlagToString(uint16_t flags);

}  // namespace dvoutil
