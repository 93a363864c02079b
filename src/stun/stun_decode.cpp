// stunlib_DecodeMessage and stunlib_checkIntegrity. Nothing is read before its bytes
// are known to be there: every length from the wire is checked against what is left.

#include <openssl/crypto.h>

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

// Ok also stands for an attribute that was skipped; Fail ends the decoding of the whole message.
enum class Step { Ok, Fail };

// Minimum declared length of the fixed-size attributes, and the bytes read from the
// value (EVEN-PORT: one byte on the wire, its padding kept with it).
struct FixedSize {
    uint16_t minLength;
    // This many bytes must be present even when the declared length is smaller, because Fixed
    // reads them without a check of its own.
    uint16_t readLength;
};

// False means the type has no fixed size and size is untouched; Attribute then goes on to its own
// switch.
bool FixedSizeOf(uint16_t type, FixedSize& size)
{
    switch (type) {
        case STUN_ATTR_MessageIntegrity:
            size = {20, 20};
            return true;
        case STUN_ATTR_ChannelNumber:
        case STUN_ATTR_Lifetime:
        case STUN_ATTR_Priority:
        case STUN_ATTR_RequestedAddrFamily:
        case STUN_ATTR_RequestedTransport:
        case STUN_ATTR_FingerPrint:
        case STUN_ATTR_MdU16:
            size = {4, 4};
            return true;
        case STUN_ATTR_EvenPort:
            size = {1, 4};
            return true;
        case STUN_ATTR_ReservationToken:
        case STUN_ATTR_ICEControlled:
        case STUN_ATTR_ICEControlling:
            size = {8, 8};
            return true;
        // Presence alone carries the meaning, so no value byte is read.
        case STUN_ATTR_UseCandidate:
        case STUN_ATTR_DontFragment:
            size = {0, 0};
            return true;
        default:
            return false;
    }
}

// Layout of the value: one ignored byte, the family, two bytes of port, then the address from byte
// 4. The output is written only after the family and length have passed, so a refused value leaves
// it unchanged. The id is used for XORed IPv6 addresses alone.
bool DecodeAddress(const uint8_t* v, uint32_t len, tagStunAddress& a, bool xored, const uint8_t* id)
{
    if (len < 4) return false;
    const uint8_t family = v[1];
    if (family != STUN_ADDR_FAMILY_IPV4 && family != STUN_ADDR_FAMILY_IPV6) {
        DiagErr("Decode IP: Got unfamiliar IP family type: %02x\n", family);
        return false;
    }
    // Four bytes of head plus 4 or 16 bytes of address. A longer value is accepted and its tail
    // ignored.
    if (len < (family == STUN_ADDR_FAMILY_IPV4 ? 8u : 20u)) return false;
    a.family = family;
    a.port = LoadU16(v + 2);
    // The port is masked with the upper half of the cookie. With the standard cookie 0x2112A442,
    // 0x2C84 on the wire becomes 0x0D96, port 3478.
    if (xored) a.port = static_cast<uint16_t>(a.port ^ (STUN_MAGIC_COOKIE >> 16));
    if (family == STUN_ADDR_FAMILY_IPV4) {
        a.ipv4 = LoadU32(v + 4);
        if (xored) a.ipv4 ^= STUN_MAGIC_COOKIE;
    } else {
        // IPv6 stays as 16 bytes in wire order, while IPv4 is kept as a number; the mask below is
        // therefore laid out as bytes too.
        std::memcpy(a.ipv6, v + 4, 16);
        if (xored) {
            uint8_t mask[16];
            StoreU32(mask, STUN_MAGIC_COOKIE);
            // The cookie fills the first 4 mask bytes and the transaction id the other 12, so the
            // result depends on the header having been decoded first.
            std::memcpy(mask + 4, id, STUN_TRANSACTION_ID_SIZE);
            for (int i = 0; i < 16; ++i) a.ipv6[i] ^= mask[i];
        }
    }
    return true;
}

// A value byte and the three bytes after it, kept as they are.
void ReadFourBytes(const uint8_t* v, uint8_t& flag, uint8_t& first, uint8_t rest[3])
{
    flag = 1;
    first = v[0];
    // The three types that come here have a readLength of 4 in FixedSizeOf, so these bytes lie
    // within the message.
    std::memcpy(rest, v + 1, 3);
}

// Longer text is cut to STUN_MAX_KEPT_STRING without an error, and no terminator is written.
// Readers must go by length: a shorter repeat of the attribute leaves the tail of the earlier text
// behind it.
void KeepString(const uint8_t* v, uint32_t len, tagStunString& s)
{
    const uint32_t kept = len < STUN_MAX_KEPT_STRING ? len : STUN_MAX_KEPT_STRING;
    std::memcpy(s.text, v, kept);
    s.length = static_cast<uint16_t>(kept);
}

// Walks the attributes of one message and writes them straight into the caller's structure. Run
// steps from head to head, Attribute checks lengths and picks the reader, and Fixed, Address,
// String and Error store the values. After a failure the fields stored so far stay set, so the
// structure is meaningful only when Run returned true. One object serves one message.
class Decoder {
public:
    Decoder(const uint8_t* buf, uint32_t end, tagStunMessage& m, tagStunUnknownList* unknowns, FILE* stream)
        : m_buf(buf), m_end(end), m_m(m), m_unknowns(unknowns), m_stream(stream)
    {
    }

    // Reads every attribute; false on the first failure.
    bool Run()
    {
        uint32_t pos = STUN_HEADER_SIZE;
        while (pos < m_end) {
            // The loop condition keeps pos below m_end, so this cannot wrap.
            const uint32_t left = m_end - pos;
            if (left < 4) {
                DiagStream(m_stream, "stunlib_DecodeMessage: Failed to parse Attribute head (%d)\n",
                           static_cast<int>(left));
                return false;
            }
            const uint16_t type = LoadU16(m_buf + pos);
            const uint32_t len = LoadU16(m_buf + pos + 2);
            if (Attribute(pos, type, len, left - 4) == Step::Fail) return false;
            // The step uses the declared length plus padding, not the number of bytes read. A
            // 5-byte value is padded to 8 and moves pos by 12.
            pos += 4 + static_cast<uint32_t>(Padded(len));
        }
        // Attribute compares the unpadded length with what is left, so missing padding after the
        // last value shows up here as pos beyond m_end. So does a skipped attribute whose length
        // overruns the message.
        if (pos != m_end) {
            DiagStream(m_stream, "<stunmsg> Message length or attribute length error.\n");
            return false;
        }
        return true;
    }

private:
    // One attribute at pos whose value has len declared bytes; rest is what follows
    // the attribute head within the message.
    Step Attribute(uint32_t pos, uint16_t type, uint32_t len, uint32_t rest)
    {
        // May point just past the message when rest is 0; it must not be read before len or the
        // fixed size is compared with rest.
        const uint8_t* v = m_buf + pos + 4;
        if (m_afterIntegrity && !AcceptedAfterIntegrity(type)) return Step::Ok;  // RFC 5389 section 15.4

        // A fixed-size value shorter than its type is refused; a longer one is read as far
        // as the type needs, and the declared length still says where the next one starts.
        FixedSize fixed{};
        if (FixedSizeOf(type, fixed)) {
            // Both the declared length and the bytes to be read must fit. EVEN-PORT declaring 1
            // byte is refused if only 3 follow its head; LIFETIME declaring 6 is read as 4, but
            // all 6 must be there.
            if (len < fixed.minLength || (len > fixed.readLength ? len : fixed.readLength) > rest)
                return Step::Fail;
            Fixed(pos, type, v);
            return Step::Ok;
        }
        switch (type) {
            case STUN_ATTR_MappedAddress:
                return Address(v, len, rest, m_m.hasMappedAddress, m_m.mappedAddress, false);
            case STUN_ATTR_XorMappedAddress:
                return Address(v, len, rest, m_m.hasXorMappedAddress, m_m.xorMappedAddress, true);
            case STUN_ATTR_AlternateServer:
                return Address(v, len, rest, m_m.hasAlternateServer, m_m.alternateServer, false);
            case STUN_ATTR_XorRelayAddress:
                return Address(v, len, rest, m_m.hasXorRelayAddress, m_m.xorRelayAddress, true);
            // This attribute may repeat, so the count takes the place of a flag and present is
            // discarded. Addresses beyond STUN_MAX_PEER_ADDR are still decoded, so a malformed one
            // fails the message, but they are not stored.
            case STUN_ATTR_XorPeerAddress: {
                tagStunAddress peer{};
                uint8_t present = 0;
                if (Address(v, len, rest, present, peer, true) == Step::Fail) return Step::Fail;
                if (m_m.xorPeerAddressCount < STUN_MAX_PEER_ADDR)
                    m_m.xorPeerAddress[m_m.xorPeerAddressCount++] = peer;
                return Step::Ok;
            }
            case STUN_ATTR_Username:
                return String(v, len, rest, m_m.hasUsername, m_m.username);
            case STUN_ATTR_Realm:
                return String(v, len, rest, m_m.hasRealm, m_m.realm);
            case STUN_ATTR_Nonce:
                return String(v, len, rest, m_m.hasNonce, m_m.nonce);
            case STUN_ATTR_Software:
                return String(v, len, rest, m_m.hasSoftware, m_m.softwareName);
            case STUN_ATTR_ErrorCode:
                return Error(v, len, rest);
            case STUN_ATTR_UnknownAttribute: {
                if (len > rest) return Step::Fail;
                // Each entry is a 2-byte type; an odd last byte is dropped, so a length of 5 gives
                // two entries. This is the list sent by the peer, not the list of types this
                // decoder did not know.
                const uint32_t n = len / 2;
                const uint32_t kept = n < STUN_MAX_UNKNOWN_ATTRIBUTES ? n : STUN_MAX_UNKNOWN_ATTRIBUTES;
                for (uint32_t i = 0; i < kept; ++i) m_m.unknownAttribute.types[i] = LoadU16(v + 2 * i);
                m_m.unknownAttribute.count = static_cast<uint16_t>(kept);
                m_m.hasUnknownAttributes = 1;
                return Step::Ok;
            }
            case STUN_ATTR_Data:
                if (len > rest) return Step::Fail;
                m_m.hasData = 1;
                // The payload is not copied: pData points into the caller's buffer, which must
                // outlive the use of the message.
                m_m.data.pData = v;
                m_m.data.dataLen = len;
                // Counted from the start of the message to the value, past the 4-byte head.
                m_m.data.offset = pos + 4;
                return Step::Ok;
            case STUN_ATTR_MdAgent:
                // The middlebox decoders get both len and rest to judge the value, and nothing
                // they find ends the decode here.
                maliceDecodeAgent(v, len, rest, &m_m);
                return Step::Ok;
            case STUN_ATTR_MdRespUp:
            case STUN_ATTR_MdRespDn:
                maliceDecodeResp(type, v, len, rest, &m_m);
                return Step::Ok;
            // A type that occurs twice is listed twice, and once the list is full further types
            // are skipped without a trace.
            default:
                // Unknown (our own flow attribute included): skipped; the caller hears of
                // comprehension-required ones.
                if (type < 0x8000 && m_unknowns != nullptr && m_unknowns->count < STUN_MAX_UNKNOWN_ATTRIBUTES)
                    m_unknowns->types[m_unknowns->count++] = type;
                return Step::Ok;
        }
    }

    // After MESSAGE-INTEGRITY only FINGERPRINT and the middlebox response that the
    // encoder places there may follow; nothing may replace an authenticated value.
    bool AcceptedAfterIntegrity(uint16_t type) const
    {
        if (type == STUN_ATTR_FingerPrint) return true;
        // Which response may follow depends on the message type; 0 means none may.
        const uint16_t resp = maliceRespAfterIntegrity(m_m.msgHdr.type);
        if (resp == 0 || type != resp) return false;
        // A response that was already read, before or after the integrity attribute, is not
        // replaced by a later one.
        return resp == STUN_ATTR_MdRespUp ? !m_m.hasMdRespUp : !m_m.hasMdRespDn;
    }

    // Relies on Attribute having checked that readLength bytes are present at v. If an attribute
    // repeats, the later value overwrites the earlier one.
    void Fixed(uint32_t pos, uint16_t type, const uint8_t* v)
    {
        switch (type) {
            case STUN_ATTR_MessageIntegrity:
                m_m.hasIntegrity = 1;
                // The offset of the attribute head, not of the hash, since stunlib_checkIntegrity
                // hashes the bytes before it. It fits 16 bits: the message ends at 20 + 65535 at
                // most and 24 bytes follow pos, so pos is at most 65531.
                m_m.integrity.offset = static_cast<uint16_t>(pos);
                std::memcpy(m_m.integrity.hash, v, STUN_INTEGRITY_HASH_SIZE);
                // From the next attribute on, AcceptedAfterIntegrity decides what is still read.
                m_afterIntegrity = true;
                break;
            case STUN_ATTR_ChannelNumber:
                m_m.hasChannelNumber = 1;
                m_m.channelNumber.channelNumber = LoadU16(v);
                m_m.channelNumber.rffu = LoadU16(v + 2);
                break;
            case STUN_ATTR_Lifetime:
                m_m.hasLifetime = 1;
                m_m.lifetime = LoadU32(v);
                break;
            case STUN_ATTR_Priority:
                m_m.hasPriority = 1;
                m_m.priority = LoadU32(v);
                break;
            case STUN_ATTR_RequestedAddrFamily:
                ReadFourBytes(v, m_m.hasRequestedAddrFamily, m_m.requestedAddressFamily.family,
                              m_m.requestedAddressFamily.rffu);
                break;
            case STUN_ATTR_RequestedTransport:
                ReadFourBytes(v, m_m.hasRequestedTransport, m_m.requestedTransport.protocol,
                              m_m.requestedTransport.rffu);
                break;
            case STUN_ATTR_EvenPort:
                ReadFourBytes(v, m_m.hasEvenPort, m_m.evenPort.evenPort, m_m.evenPort.pad);
                break;
            case STUN_ATTR_ReservationToken:
                m_m.hasReservationToken = 1;
                m_m.reservationToken = LoadU64(v);
                break;
            case STUN_ATTR_ICEControlled:
                m_m.hasControlled = 1;
                m_m.controlled = LoadU64(v);
                break;
            case STUN_ATTR_ICEControlling:
                m_m.hasControlling = 1;
                m_m.controlling = LoadU64(v);
                break;
            case STUN_ATTR_UseCandidate:
                m_m.useCandidate = 1;
                break;
            case STUN_ATTR_DontFragment:
                m_m.Dontfragment = 1;
                break;
            case STUN_ATTR_MdU16:
                m_m.mdPresent = 1;
                m_m.hasMdU16 = 1;
                // The number sits in the last two of the four value bytes; the first two are
                // ignored.
                m_m.mdU16 = LoadU16(v + 2);
                break;
            case STUN_ATTR_FingerPrint: {
                // The checksum covers the header and the attributes up to this one's head, pos
                // bytes in all, with the header's length field as received.
                const uint32_t crc = torvel::stun::Crc32(m_buf, pos) ^ STUN_FINGERPRINT_XOR;
                if (crc != LoadU32(v)) DiagStream(m_stream, "stunlib_DecodeMessage: --Fingerprint CRC error");
                break;
            }
            default:
                break;
        }
    }

    Step Address(const uint8_t* v, uint32_t len, uint32_t rest, uint8_t& flag, tagStunAddress& a, bool xored)
    {
        // The comparison with rest must come first, because DecodeAddress trusts len. The flag is
        // set only once the address is complete.
        if (len > rest || !DecodeAddress(v, len, a, xored, m_m.msgHdr.id)) return Step::Fail;
        flag = 1;
        return Step::Ok;
    }

    Step String(const uint8_t* v, uint32_t len, uint32_t rest, uint8_t& flag, tagStunString& s)
    {
        if (len > rest) {
            DiagErr("stunDecodeStringAtr: failed nBufLen %d atrLen %d\n", static_cast<int>(rest),
                    static_cast<int>(len));
            return Step::Fail;
        }
        KeepString(v, len, s);
        flag = 1;
        return Step::Ok;
    }

    Step Error(const uint8_t* v, uint32_t len, uint32_t rest)
    {
        if (len > rest) {
            DiagErr("stunDecodeErrorAtr: failed nBufLen %d atrLen %d\n", static_cast<int>(rest),
                    static_cast<int>(len));
            return Step::Fail;
        }
        if (len < 4) return Step::Fail;
        tagStunError& e = m_m.error;
        e.reserved = LoadU16(v);
        // Class and number stay apart as sent: error 401 arrives as 4 and 1.
        e.errorClass = v[2];
        e.number = v[3];
        // Cannot wrap, as lengths below 4 were refused above. A length of exactly 4 gives an empty
        // reason.
        const uint32_t reason = len - 4;
        const uint32_t kept = reason < STUN_MAX_ERR_REASON ? reason : STUN_MAX_ERR_REASON;
        std::memcpy(e.reason, v + 4, kept);
        e.reasonLength = static_cast<uint16_t>(kept);
        m_m.hasErrorCode = 1;
        return Step::Ok;
    }

    const uint8_t* m_buf;
    // Offset just past the last attribute, from the header's length field; the buffer may go on
    // beyond it.
    uint32_t m_end;
    tagStunMessage& m_m;
    // May be null when the caller does not want the list.
    tagStunUnknownList* m_unknowns;
    FILE* m_stream;
    // Set by MESSAGE-INTEGRITY and not cleared again.
    bool m_afterIntegrity = false;
};

}  // namespace

// Decodes the header, checks its length field against the buffer, then hands the attributes to a
// Decoder. On false the message may be partly filled and must not be used.
bool stunlib_DecodeMessage(const uint8_t* buf, uint32_t bufLen, tagStunMessage* message,
                           tagStunUnknownList* unknowns, FILE* stream)
{
    if (buf == nullptr || message == nullptr) {
        if (stream != nullptr) DiagErr("No buffer or no message recieved\n");
        return false;
    }
    // The decoder only sets flags and adds to counts, so they have to start from zero.
    std::memset(message, 0, sizeof *message);
    if (unknowns != nullptr) std::memset(unknowns, 0, sizeof *unknowns);
    // Must come before the header is read; it also keeps the subtraction from bufLen further down
    // from wrapping.
    if (bufLen < STUN_HEADER_SIZE) return false;

    if (stream != nullptr) {
        DiagStream(stream, "STUN_parse, buffer to parse: \n");
        stunlib_printBuffer(stream, buf, static_cast<int>(bufLen));
    }
    message->msgHdr.type = LoadU16(buf);
    message->msgHdr.length = LoadU16(buf + 2);
    message->msgHdr.cookie = LoadU32(buf + 4);
    std::memcpy(message->msgHdr.id, buf + 8, STUN_TRANSACTION_ID_SIZE);
    if (stream != nullptr) {
        DiagStream(stream, "After parsed header:\n");
        stunlib_printMessage(stream, message);
    }
    // Bytes after the message are allowed and ignored: with 100 bytes in the buffer and a length
    // of 60, decoding stops at byte 80.
    if (message->msgHdr.length > bufLen - STUN_HEADER_SIZE) {
        DiagStream(stream,
                   "stunlib_DecodeMessage: The length in msg (%d) is larger than rest of buffer (%d)!\n",
                   message->msgHdr.length, static_cast<int>(bufLen - STUN_HEADER_SIZE));
        return false;
    }
    // A header without attributes is a complete message.
    if (message->msgHdr.length == 0) return true;

    Decoder decoder(buf, STUN_HEADER_SIZE + message->msgHdr.length, *message, unknowns, stream);
    if (!decoder.Run()) return false;
    if (stream != nullptr) {
        DiagStream(stream, "STUN_parse, message parsed: \n");
        stunlib_printMessage(stream, message);
        if (unknowns != nullptr && unknowns->count != 0) {
            DiagStream(stream, "STUN_parse, Unknown attributes encountered\n");
            for (uint16_t i = 0; i < unknowns->count; ++i) DiagStream(stream, " %04x", unknowns->types[i]);
            DiagStream(stream, "\n");
        }
    }
    return true;
}

// Recomputes the HMAC-SHA1 over the raw bytes and compares it with the hash kept by the decoder.
// The buffer must be the one the message was decoded from, because the offset refers to it.
bool stunlib_checkIntegrity(const uint8_t* buf, uint32_t bufLen, const tagStunMessage* message,
                            const uint8_t* key, uint32_t keyLen)
{
    if (message == nullptr || !message->hasIntegrity) {
        DiagErr("<stunmsg> Missing integrity attribute\n");
        return false;
    }
    const uint32_t offset = message->integrity.offset;
    // Checked again because buffer and message arrive separately and need not match; the
    // attribute's head and 20-byte hash must lie inside the buffer.
    if (buf == nullptr || offset < STUN_HEADER_SIZE || offset + 4u + STUN_INTEGRITY_HASH_SIZE > bufLen)
        return false;
    // RFC 5389 section 15.4: the hash is taken with the length ending at the attribute;
    // the received bytes stay as they are.
    uint8_t header[STUN_HEADER_SIZE];
    std::memcpy(header, buf, sizeof header);
    // The attribute ends at offset + 24 and the length leaves out the 20-byte header, hence offset
    // + 4. At offset 60 that is 64: 40 bytes of earlier attributes and 24 of this one.
    StoreU16(header + 2, static_cast<uint16_t>(offset + 4));
    uint8_t hash[STUN_INTEGRITY_HASH_SIZE];
    // The patched header and the untouched attributes are hashed as one run of bytes. The second
    // span is empty when the integrity attribute comes first.
    if (!HmacSha1(key, keyLen,
                  {std::span<const uint8_t>(header, sizeof header),
                   std::span<const uint8_t>(buf + STUN_HEADER_SIZE, offset - STUN_HEADER_SIZE)},
                  hash))
        return false;
    // Compares in constant time, so the duration does not tell how many bytes matched; memcmp
    // would not give that.
    return CRYPTO_memcmp(hash, message->integrity.hash, sizeof hash) == 0;
}
