#pragma once

// The conference's own STUN (RFC 5389 with the ICE attributes of RFC 5245): a message is
// a type, a transaction id and its attributes in order. MESSAGE-INTEGRITY (HMAC-SHA1 under
// a short-term password) and FINGERPRINT (CRC-32 of zlib, xor 0x5354554E) are added by the
// encoder and checked over the received bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

namespace stun {
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kBindingIndication = 0x0011;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;
constexpr size_t kHeader = 20;
}  // namespace stun

struct StunAttribute {
    uint16_t type = 0;
    std::string value;
};

struct StunMessage {
    uint16_t type = stun::kBindingRequest;
    std::string id = std::string(12, '\0');
    std::vector<StunAttribute> attributes;  // without MESSAGE-INTEGRITY and FINGERPRINT
    char padding = 0;                       // the byte that pads values to 4

    const std::string* Find(uint16_t aType) const;
    bool Has(uint16_t aType) const { return Find(aType) != nullptr; }
    StunMessage& Add(uint16_t aType, std::string aValue);
    StunMessage& AddU32(uint16_t aType, uint32_t aValue);
    StunMessage& AddU64(uint16_t aType, uint64_t aValue);
};

// A message on the wire: MESSAGE-INTEGRITY when aKey is given, then FINGERPRINT when asked.
std::string StunEncode(const StunMessage& aMessage, const std::string* aKey, bool aFingerprint);

// Reads a whole message (header, cookie, lengths, attributes); MESSAGE-INTEGRITY and
// FINGERPRINT are kept in the attribute list as received. false with the reason.
bool StunDecode(std::string_view aBytes, StunMessage& aMessage, std::string* aWhy = nullptr);

enum class StunCheck { kMissing, kGood, kBad };
// Checked over the bytes as received.
StunCheck StunCheckIntegrity(std::string_view aBytes, const std::string& aKey);
StunCheck StunCheckFingerprint(std::string_view aBytes);

// XOR-MAPPED-ADDRESS of an IPv4 address given in host order.
std::string StunXorAddress(uint32_t aAddress, uint16_t aPort);
bool StunReadXorAddress(std::string_view aValue, uint32_t& aAddress, uint16_t& aPort);

// A STUN message starts with a first byte below 2 and can be no shorter than its header.
inline bool LooksLikeStun(std::string_view aBytes)
{
    return aBytes.size() >= stun::kHeader && static_cast<uint8_t>(aBytes[0]) < 2;
}

// The start of a STUN header: a first byte below 2 and the magic cookie in its place.
inline bool StartsWithStun(std::string_view aBytes)
{
    if (aBytes.size() < 8 || static_cast<uint8_t>(aBytes[0]) >= 2) return false;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(aBytes[i])); };
    return (byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7)) == stun::kMagicCookie;
}

// A media unit on a stream, its 2-byte length first, that holds a STUN message.
inline bool IsStunUnit(std::string_view aBytes) { return aBytes.size() > 2 && StartsWithStun(aBytes.substr(2)); }

}  // namespace sim
