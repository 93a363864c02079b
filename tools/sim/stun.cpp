/*
 * Builds, parses and verifies STUN messages. The encoder writes header and attributes, then sets
 * the header length anew before each digest, because the length a digest covers already counts the
 * attribute that will carry it. The two checks rebuild that same prefix and length from the
 * received bytes and compare. They find their attribute by walking the message, so it should have
 * passed StunDecode first.
 */
#include "sim/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include "sim/wire.h"

namespace sim {

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kIntegrityLength = 20;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8 and 0 stays 0.
size_t Padded(size_t aLength)
{
    return (aLength + 3) & ~size_t(3);
}

// Overwrites two bytes that must already exist, high byte first.
void PutU16(std::string& aOut, size_t aPos, uint32_t aValue)
{
    aOut[aPos] = static_cast<char>((aValue >> 8) & 0xFF);
    aOut[aPos + 1] = static_cast<char>(aValue & 0xFF);
}

// Gives the 20 bytes of the HMAC, or an empty string on failure, which can never equal a received
// 20-byte value.
std::string Hmac(std::string_view aKey, std::string_view aData)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), aKey.data(), static_cast<int>(aKey.size()),
              reinterpret_cast<const unsigned char*>(aData.data()), aData.size(), out, &length))
        return {};
    return std::string(reinterpret_cast<char*>(out), length);
}

uint32_t Crc32(std::string_view aData)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(aData.data()), static_cast<uInt>(aData.size()));
    return static_cast<uint32_t>(crc);
}

// Offset of the first attribute of aType in a message already known to decode, or 0.
size_t Offset(std::string_view aBytes, uint16_t aType)
{
    size_t pos = stun::kHeader;
    while (pos + 4 <= aBytes.size()) {
        Reader r(aBytes.substr(pos, 4));
        const uint16_t type = r.U16();
        const uint16_t length = r.U16();
        if (type == aType) return pos;
        // The length field leaves out the padding: a 5-byte value at offset 20 puts the next
        // attribute at 20 + 4 + 8 = 32.
        pos += 4 + Padded(length);
    }
    // 0 can mean "not found" because no attribute starts before offset 20.
    return 0;
}

}  // namespace

const std::string* StunMessage::Find(uint16_t aType) const
{
    for (const StunAttribute& a : attributes)
        if (a.type == aType) return &a.value;
    return nullptr;
}

StunMessage& StunMessage::Add(uint16_t aType, std::string aValue)
{
    attributes.push_back({aType, std::move(aValue)});
    return *this;
}

StunMessage& StunMessage::AddU32(uint16_t aType, uint32_t aValue)
{
    return Add(aType, Writer().U32(aValue).Take());
}

StunMessage& StunMessage::AddU64(uint16_t aType, uint64_t aValue)
{
    return Add(aType,
               Writer().U32(static_cast<uint32_t>(aValue >> 32)).U32(static_cast<uint32_t>(aValue)).Take());
}

std::string StunEncode(const StunMessage& aMessage, const std::string* aKey, bool aFingerprint)
{
    Writer w;
    w.U16(aMessage.type).U16(0).U32(stun::kMagicCookie).Raw(aMessage.id.substr(0, 12));
    for (const StunAttribute& a : aMessage.attributes) {
        // These two are computed below, so a decoded message can be encoded again without carrying
        // its old digests along.
        if (a.type == stun::kMessageIntegrity || a.type == stun::kFingerprint) continue;
        w.U16(a.type).U16(static_cast<uint32_t>(a.value.size())).Raw(a.value);
        w.Raw(std::string(Padded(a.value.size()) - a.value.size(), aMessage.padding));
    }
    std::string out = w.Take();
    if (aKey) {
        // The length covers MESSAGE-INTEGRITY itself while the HMAC runs over what precedes it.
        PutU16(out, 2, out.size() - stun::kHeader + 4 + kIntegrityLength);
        std::string mac = Hmac(*aKey, out);
        out += Writer().U16(stun::kMessageIntegrity).U16(kIntegrityLength).Raw(mac).Take();
    }
    if (aFingerprint) {
        // With one 5-byte attribute and a key, out is 32 bytes before the HMAC, which covers a
        // length of 36, and 56 bytes after it. The CRC then covers 56 - 20 + 8 = 44.
        PutU16(out, 2, out.size() - stun::kHeader + 8);
        const uint32_t crc = Crc32(out) ^ kFingerprintXor;
        out += Writer().U16(stun::kFingerprint).U16(4).U32(crc).Take();
    }
    // Needed when neither digest was added, as the length is then still 0; otherwise it writes the
    // same value again.
    PutU16(out, 2, out.size() - stun::kHeader);
    return out;
}

// aWhy is written only on failure. aMessage is reset once the header is long enough, so a later
// failure leaves it partly filled.
bool StunDecode(std::string_view aBytes, StunMessage& aMessage, std::string* aWhy)
{
    auto fail = [&](const char* aReason) {
        if (aWhy) *aWhy = aReason;
        return false;
    };
    if (aBytes.size() < stun::kHeader) return fail("short header");
    Reader r(aBytes);
    aMessage = StunMessage{};
    aMessage.type = r.U16();
    const uint16_t length = r.U16();
    if (aMessage.type & 0xC000) return fail("first bits");
    if (r.U32() != stun::kMagicCookie) return fail("magic cookie");
    aMessage.id = r.Raw(12);
    // The length must match the buffer exactly: a length of 36 needs 56 bytes, so trailing bytes
    // are refused as well as missing ones.
    if (length % 4 != 0 || length != aBytes.size() - stun::kHeader) return fail("length");
    while (r.Left() > 0) {
        const uint16_t type = r.U16();
        const uint16_t size = r.U16();
        if (!r.Ok() || r.Left() < Padded(size)) return fail("attribute length");
        std::string value = r.Raw(size);
        r.Raw(Padded(size) - size);
        aMessage.attributes.push_back({type, std::move(value)});
    }
    return true;
}

StunCheck StunCheckIntegrity(std::string_view aBytes, const std::string& aKey)
{
    const size_t at = Offset(aBytes, stun::kMessageIntegrity);
    if (at == 0) return StunCheck::kMissing;
    if (at + 4 + kIntegrityLength > aBytes.size()) return StunCheck::kBad;
    std::string covered(aBytes.substr(0, at));
    // Restores the length the sender digested. With the attribute at 32 that is 36, even if a
    // FINGERPRINT after it has raised the received length to 44.
    PutU16(covered, 2, at - stun::kHeader + 4 + kIntegrityLength);
    return Hmac(aKey, covered) == aBytes.substr(at + 4, kIntegrityLength) ? StunCheck::kGood
                                                                          : StunCheck::kBad;
}

StunCheck StunCheckFingerprint(std::string_view aBytes)
{
    const size_t at = Offset(aBytes, stun::kFingerprint);
    if (at == 0) return StunCheck::kMissing;
    if (at + 8 != aBytes.size()) return StunCheck::kBad;  // it must be the last attribute
    std::string covered(aBytes.substr(0, at));
    PutU16(covered, 2, at - stun::kHeader + 8);
    Reader r(aBytes.substr(at + 4, 4));
    return (Crc32(covered) ^ kFingerprintXor) == r.U32() ? StunCheck::kGood : StunCheck::kBad;
}

std::string StunXorAddress(uint32_t aAddress, uint16_t aPort)
{
    // A zero byte, family 1 for IPv4, then port and address xored with the cookie; the port takes
    // its upper half. Port 3478 is 0x0D96, and xor 0x2112 gives 0x2C84.
    return Writer()
        .U8(0)
        .U8(1)
        .U16(aPort ^ (stun::kMagicCookie >> 16))
        .U32(aAddress ^ stun::kMagicCookie)
        .Take();
}

// Accepts only family 1 and a value of exactly 8 bytes. The outputs may have been written even
// when it returns false, so use them only on true.
bool StunReadXorAddress(std::string_view aValue, uint32_t& aAddress, uint16_t& aPort)
{
    Reader r(aValue);
    r.U8();
    if (r.U8() != 1) return false;
    aPort = static_cast<uint16_t>(r.U16() ^ (stun::kMagicCookie >> 16));
    aAddress = r.U32() ^ stun::kMagicCookie;
    return r.Done();
}

}  // namespace sim
