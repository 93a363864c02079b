/*
 * Writes a decoded STUN message or a raw byte buffer as readable text to a stdio stream. The
 * message printer goes through the record in a fixed order, prints an optional attribute only when
 * its presence flag or count says so, and leaves addresses, texts and 64-bit numbers to small
 * helpers. Lengths and counts taken from the record are capped at the size of their arrays before
 * use, so a record with an oversized count is still printed within its storage.
 */
#include "stun/stun_print.h"

#include <cinttypes>

namespace {

void PrintAddress(FILE* s, const char* label, const tagStunAddress& a)
{
    // ipv4 is in host order, so shifting from the top byte down gives the dotted form on any
    // machine: 0xC0A80001 prints as 192.168.0.1.
    if (a.family == STUN_ADDR_FAMILY_IPV4) {
        std::fprintf(s, "  %s \t= {%d.%d.%d.%d:%d}\n", label, static_cast<int>((a.ipv4 >> 24) & 0xFF),
                     static_cast<int>((a.ipv4 >> 16) & 0xFF), static_cast<int>((a.ipv4 >> 8) & 0xFF),
                     static_cast<int>(a.ipv4 & 0xFF), static_cast<int>(a.port));
    } else if (a.family == STUN_ADDR_FAMILY_IPV6) {
        // ipv6 is already in network order and is printed byte by byte, with no swapping and no
        // shortening of zero groups.
        const uint8_t* b = a.ipv6;
        std::fprintf(
            s,
            "  %s \t= { %02x%02x : %02x%02x : %02x%02x : %02x%02x : %02x%02x : %02x%02x : %02x%02x : "
            "%02x%02x - %d}\n",
            label, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
            b[14], b[15], static_cast<int>(a.port));
    } else {
        std::fprintf(s, "  %s \t [Illegal IP family type: %02x]\n", label, a.family);
    }
}

// The record's texts are not terminated: print at most the storage, never past it.
void PrintString(FILE* s, const char* label, const tagStunString& t)
{
    // A length of 1200 is cut to the 1000 bytes of storage. The precision is an upper limit: %s
    // also stops at a zero byte inside the text.
    const int n = t.length < sizeof t.text ? t.length : static_cast<int>(sizeof t.text);
    std::fprintf(s, "  %s \t= \"%.*s\"\n", label, n, t.text);
}

void PrintU64(FILE* s, const char* label, uint64_t v)
{
    std::fprintf(s, "  %s \t= ", label);
    // The cast makes the argument match %llx where uint64_t is unsigned long.
    std::fprintf(s, "0x%llx", static_cast<unsigned long long>(v));
    std::fprintf(s, "\n");
}

}  // namespace

void stunlib_printMessage(FILE* s, const tagStunMessage* m)
{
    // The stream is tested before the message, because the NULL note for a missing message is
    // itself written to it.
    if (s == nullptr) return;
    if (m == nullptr) {
        std::fprintf(s, "NULL\n");
        return;
    }
    std::fprintf(s, "{\n");
    std::fprintf(s, "  msgHdr.type \t= %d\n", m->msgHdr.type);
    std::fprintf(s, "  msgHdr.length \t= %d\n", m->msgHdr.length);
    std::fprintf(s, "  msgHdr.id[] \t = ");
    for (uint8_t b : m->msgHdr.id) std::fprintf(s, " %02x", b);
    std::fprintf(s, "\n");
    if (m->hasMappedAddress) PrintAddress(s, "mappedAddress", m->mappedAddress);
    if (m->hasNonce) PrintString(s, "nonce", m->nonce);
    if (m->hasRealm) PrintString(s, "realm", m->realm);
    if (m->hasUsername) PrintString(s, "username", m->username);
    if (m->hasErrorCode) {
        const tagStunError& e = m->error;
        // Only the text is capped; the number in brackets is the recorded length. A reasonLength
        // of 300 prints up to 256 characters followed by [300].
        const int n = e.reasonLength < sizeof e.reason ? e.reasonLength : static_cast<int>(sizeof e.reason);
        std::fprintf(s, "  error = {%d %d, \"%.*s\"[%d]}\n", e.errorClass, e.number, n, e.reason,
                     e.reasonLength);
    }
    if (m->hasUnknownAttributes) {
        const tagStunUnknownList& u = m->unknownAttribute;
        std::fprintf(s, "  unknownAttribute = [%d]{", u.count);
        // The count printed above is the recorded one, while the loop reads no more than the 8
        // stored types.
        const int n =
            u.count < STUN_MAX_UNKNOWN_ATTRIBUTES ? u.count : static_cast<int>(STUN_MAX_UNKNOWN_ATTRIBUTES);
        for (int i = 0; i < n; ++i) std::fprintf(s, "%c%04x ", i == 0 ? ' ' : ',', u.types[i]);
        std::fprintf(s, "\n");
    }
    if (m->hasXorMappedAddress) PrintAddress(s, "xorMappedAddress", m->xorMappedAddress);
    if (m->hasSoftware) PrintString(s, "softwareName", m->softwareName);
    if (m->hasXorRelayAddress) PrintAddress(s, "xorRelayAddress", m->xorRelayAddress);
    // 4 is a minimum width, so 600 prints as 0x0258 and larger values simply take more digits.
    if (m->hasLifetime) std::fprintf(s, "  %s \t= 0x%04x\n", "lifetime", m->lifetime);
    if (m->hasAlternateServer) PrintAddress(s, "alternateServer", m->alternateServer);
    // There is no presence flag here: a count of 0 prints nothing, and one above 10 is cut to the
    // array size.
    const uint32_t peers =
        m->xorPeerAddressCount < STUN_MAX_PEER_ADDR ? m->xorPeerAddressCount : STUN_MAX_PEER_ADDR;
    for (uint32_t i = 0; i < peers; ++i) PrintAddress(s, "xorPeerAddress", m->xorPeerAddress[i]);
    // Prints the pointer and length without reading the bytes, which the record does not own.
    if (m->hasData)
        std::fprintf(s, "  %s \t= %p (%d)\n", "data", static_cast<const void*>(m->data.pData),
                     static_cast<int>(m->data.dataLen));
    if (m->hasPriority) std::fprintf(s, "  %s \t= 0x%04x\n", "priority", m->priority);
    if (m->useCandidate) std::fprintf(s, "  %s \t= %s\n", "useCandidate", "true");
    if (m->Dontfragment) std::fprintf(s, "  %s \t= %s\n", "Dontfragment", "true");
    if (m->hasEvenPort) std::fprintf(s, "  %s \t= 0x%02x\n", "evenPort", m->evenPort.evenPort);
    if (m->hasReservationToken) PrintU64(s, "reservationToken", m->reservationToken);
    if (m->hasControlling) PrintU64(s, "controlling", m->controlling);
    if (m->hasControlled) PrintU64(s, "controlled", m->controlled);
    if (m->hasIntegrity) {
        std::fprintf(s, "  integrity.offset = %02u", static_cast<unsigned>(m->integrity.offset));
        std::fprintf(s, "  integrity.hash[] = ");
        for (uint8_t b : m->integrity.hash) std::fprintf(s, "%02x ", b);
        std::fprintf(s, "\n");
    }
    std::fprintf(s, "}\n");
}

// A null buf or a count of 0 or less still prints the opening and closing lines, with nothing
// between them.
void stunlib_printBuffer(FILE* s, const uint8_t* buf, int count)
{
    if (s == nullptr) return;
    std::fprintf(s, "%s Buffer (%i) = [\n", "STUN", count);
    if (buf != nullptr) {
        for (int i = 0; i < count; ++i) {
            // Starts a new line before every fourth byte except the first: with 5 bytes, indexes 0
            // to 3 share a line and index 4 begins the next.
            const char* before = i == 0 ? " " : (i % 4 == 0 ? ",\n" : ",");
            std::fprintf(s, "%s %02x", before, buf[i]);
        }
    }
    std::fprintf(s, "];\n");
}
