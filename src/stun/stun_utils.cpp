/*
 * Writes and checks small pieces of STUN and TURN traffic and derives the values that go with
 * them. An indication is built as a zeroed tagStunMessage and passed to the general encoder, while
 * the binding writers and channel headers store their bytes straight into the caller's buffer. The
 * functions keep no state of their own between calls; random values come from RandomU32. Writers
 * report failure as a length of 0, so a caller must test the length before sending.
 */
#include "stun/stun_utils.h"

#include <netinet/in.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "stun/stun_codec.h"
#include "stun/stun_crc32.h"
#include "stun/stun_random.h"
#include "stun/stun_wire.h"

using namespace torvel::stun;

uint32_t stunlib_encodeIndication(uint16_t msgType, uint8_t* buf, const uint8_t* data, uint32_t bufLen,
                                  uint32_t dataLen, const struct sockaddr* peer)
{
    if (peer == nullptr) return 0;
    tagStunMessage message;
    // Clears the presence flags and counts, so only the attributes set below are encoded.
    std::memset(&message, 0, sizeof message);
    tagStunAddress& address = message.xorPeerAddress[0];
    if (peer->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied out because a sockaddr pointer need not be aligned for the larger type. The full
        // sockaddr_in, or sockaddr_in6 below, is read, so peer must point to a whole one.
        std::memcpy(&in, peer, sizeof in);
        stunlib_setIP4Address(&address, ntohl(in.sin_addr.s_addr), ntohs(in.sin_port));
    } else if (peer->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, peer, sizeof in6);
        stunlib_setIP6Address(&address, in6.sin6_addr.s6_addr, ntohs(in6.sin6_port));
    } else {
        return 0;
    }
    message.xorPeerAddressCount = 1;
    message.msgHdr.type = msgType;
    stunlib_createId(message.msgHdr.id, RandomU32(), 0);
    message.hasData = 1;
    message.data.pData = data;
    message.data.dataLen = dataLen;
    return stunlib_encodeMessage(&message, buf, bufLen, nullptr, 0, nullptr);
}

uint32_t stunlib_encodeBindRequest(bool indication, const uint8_t id[STUN_TRANSACTION_ID_SIZE], uint8_t* buf,
                                   uint32_t bufLen)
{
    if (id == nullptr || buf == nullptr || bufLen < STUN_HEADER_SIZE) return 0;
    StoreU16(buf, indication ? STUN_MSG_BindIndicationMsg : STUN_MSG_BindRequestMsg);
    // The length field leaves out the 20-byte header, so it is 0 for a message without attributes.
    StoreU16(buf + 2, 0);
    StoreU32(buf + 4, STUN_MAGIC_COOKIE);
    std::memcpy(buf + 8, id, STUN_TRANSACTION_ID_SIZE);
    return STUN_HEADER_SIZE;
}

uint32_t stunlib_encodeBindResponse(const uint8_t id[STUN_TRANSACTION_ID_SIZE], const tagStunAddress* address,
                                    uint8_t* buf, uint32_t bufLen)
{
    if (id == nullptr || address == nullptr || buf == nullptr) return 0;
    const bool v4 = address->family == STUN_ADDR_FAMILY_IPV4;
    if (!v4 && address->family != STUN_ADDR_FAMILY_IPV6) return 0;
    // A 4-byte attribute header plus the value: reserved byte, family, port and address take 8
    // bytes for IPv4 and 20 for IPv6.
    const uint16_t attrLen = v4 ? 12 : 24;
    if (bufLen < STUN_HEADER_SIZE + attrLen) return 0;
    StoreU16(buf, STUN_MSG_BindResponseMsg);
    StoreU16(buf + 2, attrLen);
    StoreU32(buf + 4, STUN_MAGIC_COOKIE);
    std::memcpy(buf + 8, id, STUN_TRANSACTION_ID_SIZE);
    uint8_t* a = buf + STUN_HEADER_SIZE;
    StoreU16(a, STUN_ATTR_XorMappedAddress);
    StoreU16(a + 2, static_cast<uint16_t>(attrLen - 4));
    a[4] = 0;
    a[5] = address->family;
    // The port is XORed with the upper half of the cookie, 0x2112: port 3478 (0x0D96) goes out as
    // 0x2C84.
    StoreU16(a + 6, static_cast<uint16_t>(address->port ^ (STUN_MAGIC_COOKIE >> 16)));
    if (v4) {
        StoreU32(a + 8, address->ipv4 ^ STUN_MAGIC_COOKIE);
    } else {
        // IPv6 needs 16 mask bytes, so the cookie is followed by the 12 id bytes. The receiver can
        // undo it only with the same id.
        uint8_t mask[16];
        StoreU32(mask, STUN_MAGIC_COOKIE);
        std::memcpy(mask + 4, id, STUN_TRANSACTION_ID_SIZE);
        for (int i = 0; i < 16; ++i) a[8 + i] = static_cast<uint8_t>(address->ipv6[i] ^ mask[i]);
    }
    return STUN_HEADER_SIZE + attrLen;
}

// The mask keeps 14 bits, giving 0x4000 plus 0 to 0x3FFF. The range is a power of two, so no
// number is favoured over another. Repeats are possible, since nothing here remembers the numbers
// handed out.
uint16_t stunlib_randomChannelNumber()
{
    return static_cast<uint16_t>(0x4000 + (RandomU32() & 0x3FFF));
}

uint32_t stunlib_encodeChannelHeader(uint16_t channel, uint16_t length, uint8_t* buf)
{
    if (buf == nullptr) return 0;
    StoreU16(buf, channel);
    StoreU16(buf + 2, length);
    return 4;
}

uint32_t stunlib_decodeChannelHeader(uint16_t* channel, uint16_t* length, const uint8_t* buf)
{
    if (channel == nullptr || length == nullptr || buf == nullptr) return 0;
    *channel = LoadU16(buf);
    *length = LoadU16(buf + 2);
    return 4;
}

uint32_t stunlib_calculateFingerprint(const uint8_t* buf, uint32_t count)
{
    return torvel::stun::Crc32(buf, count) ^ STUN_FINGERPRINT_XOR;
}

// The CRC stops before the FINGERPRINT attribute's own 4-byte header. With a bare header the value
// sits at offset 24 and the CRC covers bytes 0-19. The caller must make sure that msg holds 4
// bytes from the offset on.
bool stunlib_checkFingerprint(const uint8_t* msg, uint32_t fingerprintOffset)
{
    if (msg == nullptr || fingerprintOffset < STUN_HEADER_SIZE + 4) return false;
    return stunlib_calculateFingerprint(msg, fingerprintOffset - 4) == LoadU32(msg + fingerprintOffset);
}

bool stunlib_createMD5Key(uint8_t key[16], const char* userName, const char* realm, const char* password)
{
    if (key == nullptr) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    // Hashed part by part: no joined copy of the password, and no length limit.
    const char* parts[] = {userName, ":", realm, ":", password};
    for (const char* part : parts) {
        // A null part is skipped but the colons stay: user "a", a null realm and password "b" hash
        // as "a::b".
        if (part != nullptr && EVP_DigestUpdate(ctx.get(), part, std::strlen(part)) != 1) return false;
    }
    unsigned int written = 0;
    return EVP_DigestFinal_ex(ctx.get(), key, &written) == 1 && written == 16;
}

int stunlib_compareAddress(const tagStunAddress* a, const tagStunAddress* b)
{
    // Null maps to 0 and non-null to 1, so two nulls are equal and a lone null a gives -1.
    if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    if (a->family != b->family) return a->family < b->family ? -1 : 1;
    if (a->port != b->port) return a->port < b->port ? -1 : 1;
    if (a->family == STUN_ADDR_FAMILY_IPV4) {
        if (a->ipv4 != b->ipv4) return a->ipv4 < b->ipv4 ? -1 : 1;
        return 0;
    }
    // The bytes are in network order, so memcmp ranks them as numbers. Its result may be other
    // than -1 or 1, so test only the sign.
    if (a->family == STUN_ADDR_FAMILY_IPV6) return std::memcmp(a->ipv6, b->ipv6, 16);
    return 0;
}
