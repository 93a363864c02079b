/*
 * Puts vectors and strings in front of the codec's pointer-and-length calls for the tests. A
 * message usually starts zeroed, is filled in by the test and encoded to bytes, which are then
 * decoded, checked for integrity or walked attribute by attribute.
 */
#pragma once

// Helpers shared by the STUN tests.

#include <cstring>
#include <string>
#include <vector>

#include "stun/stun_codec.h"

namespace stuntest {

inline tagStunMessage Cleared(uint16_t type = STUN_MSG_BindRequestMsg)
{
    tagStunMessage m;
    // The codec's message is plain data with has* flags and counts, so zeroing it means that no
    // attribute is present.
    std::memset(&m, 0, sizeof m);
    m.msgHdr.type = type;
    return m;
}

inline std::vector<uint8_t> Encode(tagStunMessage& m, const std::string* key = nullptr, uint32_t size = 2048)
{
    std::vector<uint8_t> out(size);
    const uint32_t n = stunlib_encodeMessage(&m, out.data(), size,
                                             key ? reinterpret_cast<const uint8_t*>(key->data()) : nullptr,
                                             key ? static_cast<uint32_t>(key->size()) : 0, nullptr);
    // Cuts the buffer to the bytes written. A refused encode returns 0 and so gives an empty
    // vector.
    out.resize(n);
    return out;
}

inline bool Decode(const std::vector<uint8_t>& bytes, tagStunMessage& m,
                   tagStunUnknownList* unknowns = nullptr)
{
    return stunlib_DecodeMessage(bytes.data(), static_cast<uint32_t>(bytes.size()), &m, unknowns, nullptr);
}

inline bool Check(const std::vector<uint8_t>& bytes, const tagStunMessage& m, const std::string& key)
{
    return stunlib_checkIntegrity(bytes.data(), static_cast<uint32_t>(bytes.size()), &m,
                                  reinterpret_cast<const uint8_t*>(key.data()),
                                  static_cast<uint32_t>(key.size()));
}

inline std::string Text(const tagStunString& s)
{
    return std::string(s.text, s.length);
}

// Attribute types of an encoded message, in order.
inline std::vector<uint16_t> AttributeTypes(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> types;
    // Attributes start after the 20-byte STUN header.
    size_t pos = 20;
    while (pos + 4 <= bytes.size()) {
        types.push_back(static_cast<uint16_t>(bytes[pos] << 8 | bytes[pos + 1]));
        const size_t len = static_cast<size_t>(bytes[pos + 2] << 8 | bytes[pos + 3]);
        // Values are padded to 4 bytes, but the length field leaves the padding out: a length of 9
        // advances by 4 + 12 = 16.
        pos += 4 + ((len + 3) & ~size_t{3});
    }
    return types;
}

}  // namespace stuntest
