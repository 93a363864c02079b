// stunlib_encodeMessage: writes the record straight into the caller's buffer and
// patches the header afterwards.


#include <cstring>

#include "stun/stun_codec.h"
#include "stun/stun_crc32.h"
#include "stun/stun_diag.h"
#include "stun/stun_hmac.h"
#include "stun/stun_middlebox.h"
#include "stun/stun_print.h"
#include "stun/stun_wire.h"

using namespace torvel::stun;

namespace {

// The header's u16 length bounds a message: 20 bytes and at most 65,532 attribute bytes
// (a multiple of four). Capping the writer there keeps every length field in range.
constexpr uint32_t kMaxMessage = STUN_HEADER_SIZE + 65532;

// Cursor over the caller's buffer. It starts behind the header, whose 20 bytes stay unwritten
// until the attribute length is known. Attr does the bounds check for the encoders below, which
// write only inside the block it returned.
class Writer {
public:
    // The size must be at least STUN_HEADER_SIZE, because m_pos starts there and Left() is an
    // unsigned difference; stunlib_encodeMessage rejects shorter buffers before it builds a
    // Writer.
    Writer(uint8_t* buf, uint32_t size) : m_buf(buf), m_size(size < kMaxMessage ? size : kMaxMessage) {}

    uint32_t Pos() const { return m_pos; }
    uint32_t Left() const { return m_size - m_pos; }
    uint8_t* At(uint32_t pos) { return m_buf + pos; }

    // Reserves an attribute of valueLen bytes plus padding; null when it does not fit.
    uint8_t* Attr(uint16_t type, uint32_t valueLen, uint16_t lengthField)
    {
        // A 5-byte value takes 4 + 8 = 12 bytes while its length field still says 5. The separate
        // 0xFFFF test matters for huge lengths: near the top of uint32_t the padded sum can wrap
        // to a small total that would seem to fit.
        const uint32_t total = 4 + static_cast<uint32_t>(Padded(valueLen));
        if (valueLen > 0xFFFF || total > Left()) return nullptr;
        uint8_t* p = m_buf + m_pos;
        StoreU16(p, type);
        StoreU16(p + 2, lengthField);
        m_pos += total;
        // Points behind the type and length fields. Success is non-null even for an empty value,
        // so null can only mean that nothing was reserved and the position has not moved.
        return p + 4;
    }
    uint8_t* Attr(uint16_t type, uint32_t valueLen)
    {
        return Attr(type, valueLen, static_cast<uint16_t>(valueLen));
    }

    // Unchecked: n must not exceed Left(), or the next Left() wraps to a huge number. It is for
    // bytes that another function has already written at the current position.
    void Skip(uint32_t n) { m_pos += n; }

private:
    uint8_t* m_buf;
    uint32_t m_size;
    uint32_t m_pos = STUN_HEADER_SIZE;
};

// Expects a value start returned by Attr for the same valueLen, since that call reserved the
// padding bytes too. A length that is already a multiple of four fills nothing.
void Pad(uint8_t* from, uint32_t valueLen, uint8_t padByte)
{
    std::memset(from + valueLen, padByte, Padded(valueLen) - valueLen);
}

bool EncodeU32(Writer& w, uint16_t type, uint32_t value)
{
    uint8_t* v = w.Attr(type, 4);
    if (v == nullptr) return false;
    StoreU32(v, value);
    return true;
}

bool EncodeU64(Writer& w, uint16_t type, uint64_t value)
{
    uint8_t* v = w.Attr(type, 8);
    if (v == nullptr) return false;
    StoreU64(v, value);
    return true;
}

// The four value bytes are reserved whatever lengthField says, so an attribute can announce fewer
// bytes than it occupies; EVEN-PORT passes 1 and the other callers 4.
bool EncodeFourBytes(Writer& w, uint16_t type, uint8_t first, const uint8_t rest[3], uint16_t lengthField)
{
    uint8_t* v = w.Attr(type, 4, lengthField);
    if (v == nullptr) return false;
    v[0] = first;
    std::memcpy(v + 1, rest, 3);
    return true;
}

bool EncodeString(Writer& w, uint16_t type, const tagStunString& s)
{
    // Keeps the copy inside the record's fixed array when the length is larger than the array; the
    // attribute is then refused before anything is reserved.
    if (s.length > sizeof s.text) return false;
    uint8_t* v = w.Attr(type, s.length);
    if (v == nullptr) return false;
    std::memcpy(v, s.text, s.length);
    Pad(v, s.length, s.padByte);
    return true;
}

bool EncodeAddress(Writer& w, uint16_t type, const tagStunAddress& a, bool xored, const uint8_t* id)
{
    // Tested before Attr, so an unknown family leaves the position unchanged. It also leaves
    // exactly two sizes below: 4 bytes for zero, family and port, plus 4 or 16 address bytes.
    if (a.family != STUN_ADDR_FAMILY_IPV4 && a.family != STUN_ADDR_FAMILY_IPV6) {
        if (xored)
            DiagErr("unknown IP family type (%x) to encode!\n", a.family);
        else
            DiagErr("unknown IP family type (%02x) to encode!\n", a.family);
        return false;
    }
    const bool v4 = a.family == STUN_ADDR_FAMILY_IPV4;
    uint8_t* v = w.Attr(type, v4 ? 8 : 20);
    if (v == nullptr) return false;
    v[0] = 0;
    v[1] = a.family;
    // The port is masked with the cookie's upper half, 0x2112: port 0x1234 goes out as 0x3326. The
    // IPv4 address is an integer and takes the whole cookie the same way, while the IPv6 address
    // is a byte array and is masked byte by byte after copying.
    StoreU16(v + 2, xored ? static_cast<uint16_t>(a.port ^ (STUN_MAGIC_COOKIE >> 16)) : a.port);
    if (v4) {
        StoreU32(v + 4, xored ? a.ipv4 ^ STUN_MAGIC_COOKIE : a.ipv4);
    } else {
        std::memcpy(v + 4, a.ipv6, 16);
        if (xored) {
            // RFC 5389 section 15.2: the cookie, then the transaction id.
            uint8_t mask[16];
            StoreU32(mask, STUN_MAGIC_COOKIE);
            std::memcpy(mask + 4, id, STUN_TRANSACTION_ID_SIZE);
            for (int i = 0; i < 16; ++i) v[4 + i] ^= mask[i];
        }
    }
    return true;
}

bool EncodeError(Writer& w, const tagStunError& e)
{
    if (e.reasonLength > sizeof e.reason) return false;
    // This codec counts the reason's padding in the length field.
    const uint32_t valueLen = static_cast<uint32_t>(Padded(4u + e.reasonLength));
    // A 5-byte reason gives Padded(9) = 12, so the length field says 12 and the memset below fills
    // 12 - 4 - 5 = 3 bytes. EncodeString would announce the unpadded length instead.
    uint8_t* v = w.Attr(STUN_ATTR_ErrorCode, valueLen);
    if (v == nullptr) return false;
    StoreU16(v, 0);
    // The code is split into hundreds and remainder, so 401 travels as class 4 and number 1. The
    // mask keeps the class within its three bits.
    v[2] = e.errorClass & 7u;
    v[3] = e.number;
    std::memcpy(v + 4, e.reason, e.reasonLength);
    std::memset(v + 4 + e.reasonLength, e.padByte, valueLen - 4 - e.reasonLength);
    return true;
}

bool EncodeUnknown(Writer& w, const tagStunUnknownList& list)
{
    if (list.count > STUN_MAX_UNKNOWN_ATTRIBUTES) return false;
    // Two bytes per type: three types make a 6-byte value, announced as 6 and followed by two zero
    // bytes.
    uint8_t* v = w.Attr(STUN_ATTR_UnknownAttribute, 2u * list.count);
    if (v == nullptr) return false;
    for (uint16_t i = 0; i < list.count; ++i) StoreU16(v + 2 * i, list.types[i]);
    Pad(v, 2u * list.count, 0);
    return true;
}

bool EncodeQimvoflow(Writer& w, const tagStunQimvoflow& q)
{
    // The fields fill the value without gaps: 2 + 4 + 8 bytes, then the transport id in both of
    // the last two, 16 in all, so no padding is needed.
    uint8_t* v = w.Attr(STUN_ATTR_Qimvoflow, 16);
    if (v == nullptr) return false;
    StoreU16(v, q.flowType);
    StoreU32(v + 2, q.userId);
    StoreU64(v + 6, q.confId);
    v[14] = q.transportId;
    v[15] = q.transportId;
    return true;
}

bool EncodeData(Writer& w, const tagStunDataRef& d)
{
    const uint32_t padding = static_cast<uint32_t>(Padded(d.dataLen) - d.dataLen);
    // A null pointer is accepted only with length 0, which encodes an empty attribute and skips
    // the memcpy below.
    if (d.pData == nullptr && d.dataLen != 0) return false;
    uint8_t* v = w.Attr(STUN_ATTR_Data, d.dataLen);
    if (v == nullptr) {
        DiagErr("<stunEncodeDataAtr> Unable to encode data attr %d < 4 + %d + %d\n",
                static_cast<int>(w.Left()), static_cast<int>(d.dataLen), static_cast<int>(padding));
        return false;
    }
    if (d.dataLen != 0) std::memcpy(v, d.pData, d.dataLen);
    Pad(v, d.dataLen, 0xFF);
    return true;
}

// Called again whenever the length grows, up to three times for one message: after the integrity
// block is reserved, after late extra attributes, and for the fingerprint. Hash and checksum read
// these bytes, so the call must come before each of them.
void WriteHeader(uint8_t* buf, const tagStunMessage& m)
{
    StoreU16(buf, m.msgHdr.type);
    StoreU16(buf + 2, m.msgHdr.length);
    StoreU32(buf + 4, STUN_MAGIC_COOKIE);
    std::memcpy(buf + 8, m.msgHdr.id, STUN_TRANSACTION_ID_SIZE);
}

// Every attribute before MESSAGE-INTEGRITY, in the codec's fixed order; false after
// writing the failing attribute's line.
bool EncodeAttributes(Writer& w, const tagStunMessage& m, FILE* stream)
{
    // Returns false so that a caller can log and leave in one statement. The text goes through
    // "%s" and is not itself read as a format.
    auto fail = [stream](const char* line) {
        DiagStream(stream, "%s", line);
        return false;
    };
    if (m.hasSoftware && !EncodeString(w, STUN_ATTR_Software, m.softwareName))
        return fail("Invalid Software\n");
    if (m.hasPriority && !EncodeU32(w, STUN_ATTR_Priority, m.priority))
        return fail("Invalid Priority attribute\n");
    if (m.hasControlled && !EncodeU64(w, STUN_ATTR_ICEControlled, m.controlled))
        return fail("Invalid ICEControlled\n");
    if (m.hasUsername && !EncodeString(w, STUN_ATTR_Username, m.username)) return fail("Invalid Username\n");
    if (m.hasQimvoflow && !EncodeQimvoflow(w, m.qimvoflow)) return fail("Invalid Qimvoflow\n");
    if (m.hasNonce && !EncodeString(w, STUN_ATTR_Nonce, m.nonce)) return fail("Invalid Nonce\n");
    if (m.hasRealm && !EncodeString(w, STUN_ATTR_Realm, m.realm)) return fail("Invalid Realm\n");
    if (m.hasLifetime && !EncodeU32(w, STUN_ATTR_Lifetime, m.lifetime))
        return fail("Invalid Lifetime attribute\n");
    if (m.hasRequestedTransport &&
        !EncodeFourBytes(w, STUN_ATTR_RequestedTransport, m.requestedTransport.protocol,
                         m.requestedTransport.rffu, 4))
        return fail("Invalid RequestedTransport attribute\n");
    if (m.hasRequestedAddrFamily &&
        !EncodeFourBytes(w, STUN_ATTR_RequestedAddrFamily, m.requestedAddressFamily.family,
                         m.requestedAddressFamily.rffu, 4))
        return fail("Invalid RequestedAddressFamily attribute\n");
    if (m.hasControlling && !EncodeU64(w, STUN_ATTR_ICEControlling, m.controlling))
        return fail("Invalid IceControlling\n");
    if (m.hasMappedAddress && !EncodeAddress(w, STUN_ATTR_MappedAddress, m.mappedAddress, false, m.msgHdr.id))
        return fail("mappedAddress failed \n");
    if (m.hasErrorCode && !EncodeError(w, m.error)) return fail("Invalid Error attribute\n");
    if (m.hasUnknownAttributes && !EncodeUnknown(w, m.unknownAttribute))
        return fail("Invalid unknown attribute\n");
    if (m.hasXorMappedAddress &&
        !EncodeAddress(w, STUN_ATTR_XorMappedAddress, m.xorMappedAddress, true, m.msgHdr.id))
        return fail("Invalid xorMappedAddress\n");
    if (m.hasChannelNumber) {
        uint8_t* v = w.Attr(STUN_ATTR_ChannelNumber, 4);
        if (v == nullptr) return fail("Invalid ChannelNumber attribute\n");
        StoreU16(v, m.channelNumber.channelNumber);
        StoreU16(v + 2, m.channelNumber.rffu);
    }
    if (m.hasAlternateServer &&
        !EncodeAddress(w, STUN_ATTR_AlternateServer, m.alternateServer, false, m.msgHdr.id))
        return fail("Invalid Alternate Server\n");
    // Checked before the loop so that the index stays inside the record's array. The number
    // printed here is the count, whereas the same text in the loop prints the index of the entry
    // that failed.
    if (m.xorPeerAddressCount > STUN_MAX_PEER_ADDR) {
        DiagStream(stream, "Invalid Peer Address entry  %d\n", static_cast<int>(m.xorPeerAddressCount));
        return false;
    }
    for (uint32_t i = 0; i < m.xorPeerAddressCount; ++i) {
        if (!EncodeAddress(w, STUN_ATTR_XorPeerAddress, m.xorPeerAddress[i], true, m.msgHdr.id)) {
            DiagStream(stream, "Invalid Peer Address entry  %d\n", static_cast<int>(i));
            return false;
        }
    }
    if (m.hasXorRelayAddress &&
        !EncodeAddress(w, STUN_ATTR_XorRelayAddress, m.xorRelayAddress, true, m.msgHdr.id))
        return fail("xorRelayAddress failed \n");
    // Flag attributes have no value, only the 4-byte type and length, so the returned pointer is
    // just compared with null and not written through.
    if (m.useCandidate && w.Attr(STUN_ATTR_UseCandidate, 0) == nullptr) return fail("Invalid UseCandidate\n");
    if (m.Dontfragment && w.Attr(STUN_ATTR_DontFragment, 0) == nullptr) return fail("Invalid DontFragment\n");
    // EVEN-PORT: one value byte on the wire (length 1), padded with the record's bytes.
    if (m.hasEvenPort && !EncodeFourBytes(w, STUN_ATTR_EvenPort, m.evenPort.evenPort, m.evenPort.pad, 1))
        return fail("Invalid EvenPort attribute\n");
    if (m.hasReservationToken && !EncodeU64(w, STUN_ATTR_ReservationToken, m.reservationToken))
        return fail("Invalid Reservation Token attribute\n");
    if (m.hasData && !EncodeData(w, m.data)) return fail("Invalid Data attribute\n");
    // Placed last but still ahead of MESSAGE-INTEGRITY, so whatever it adds is covered by the
    // hash. The writer moves on by the returned byte count.
    w.Skip(maliceEncodeBeforeIntegrity(&m, w.At(w.Pos()), w.Left()));
    return true;
}

}  // namespace

// Returns the encoded size, or 0 on failure, when the buffer may already hold part of a message.
// The record changes too: msgHdr.length is set here, and integrity is refilled when a key is
// given. The order is fixed, because the hash needs the finished attributes and the fingerprint
// needs everything before it.
uint32_t stunlib_encodeMessage(tagStunMessage* message, uint8_t* buf, uint32_t bufLen, const uint8_t* key,
                               uint32_t keyLen, FILE* stream)
{
    if (message == nullptr || buf == nullptr || bufLen < STUN_HEADER_SIZE) {
        DiagStream(stream, "invalid arguments (%p, %p, %d)\n", static_cast<void*>(message),
                   static_cast<void*>(buf), static_cast<int>(bufLen));
        return 0;
    }
    Writer w(buf, bufLen);
    if (!EncodeAttributes(w, *message, stream)) return 0;

    if (key != nullptr) {
        std::memset(&message->integrity, 0, sizeof message->integrity);
        // Fits 16 bits whenever encoding goes on: the attribute takes 24 bytes of at most 65,552,
        // so it starts at 65,528 or earlier. Otherwise Attr returns null below.
        message->integrity.offset = static_cast<uint16_t>(w.Pos());
        uint8_t* v = w.Attr(STUN_ATTR_MessageIntegrity, STUN_INTEGRITY_HASH_SIZE);
        if (v == nullptr) {
            DiagStream(stream, "Faild to encode integrity!\n");
            return 0;
        }
        std::memset(v, 0, STUN_INTEGRITY_HASH_SIZE);
    }
    // With one 8-byte attribute and a key, integrity starts at 28 and ends at 52, so the length is
    // 32 and the hash covers the first 28 bytes.
    message->msgHdr.length = static_cast<uint16_t>(w.Pos() - STUN_HEADER_SIZE);
    WriteHeader(buf, *message);

    if (key != nullptr) {
        // The hash covers the header, whose length already ends at MESSAGE-INTEGRITY.
        const uint32_t offset = message->integrity.offset;
        if (!HmacSha1(key, keyLen, {std::span<const uint8_t>(buf, offset)}, message->integrity.hash)) {
            DiagStream(stream, "Faild to encode integrity!\n");
            return 0;
        }
        std::memcpy(buf + offset + 4, message->integrity.hash, STUN_INTEGRITY_HASH_SIZE);
    }

    // These attributes follow the hash and are not covered by it. The header is rewritten with the
    // longer length only now, after the hash was taken over the shorter one.
    const uint32_t after = maliceEncodeAfterIntegrity(message, w.At(w.Pos()), w.Left());
    if (after != 0) {
        w.Skip(after);
        message->msgHdr.length = static_cast<uint16_t>(w.Pos() - STUN_HEADER_SIZE);
        WriteHeader(buf, *message);
    }

    if (stunlib_isFingerprintRequired(message)) {
        if (w.Left() < 8) {
            DiagStream(stream, "Faild to add CRC Fingerprint\n");
            return 0;
        }
        // The length must include the fingerprint's 8 bytes before the checksum is taken, as the
        // checksum covers the header. Continuing the example, 32 becomes 40, the CRC runs over the
        // 52 bytes before the attribute, and the total is 60.
        message->msgHdr.length = static_cast<uint16_t>(message->msgHdr.length + 8);
        WriteHeader(buf, *message);
        const uint32_t at = w.Pos();
        // Cannot be null here, since the test above has already found the 8 bytes that this
        // attribute needs.
        uint8_t* v = w.Attr(STUN_ATTR_FingerPrint, 4);
        StoreU32(v, torvel::stun::Crc32(buf, at) ^ STUN_FINGERPRINT_XOR);
    }

    const uint32_t total = message->msgHdr.length + STUN_HEADER_SIZE;
    if (stream != nullptr) {
        DiagStream(stream, "STUN_encode, messages to encode: \n");
        stunlib_printMessage(stream, message);
        DiagStream(stream, "STUN_encode, buffer encoded: \n");
        stunlib_printBuffer(stream, buf, static_cast<int>(total));
    }
    return total;
}
