/*
 * Encodes and decodes the middlebox attributes of a STUN message, each a head followed by
 * information elements (IEs). On the way out, one function writes what precedes MESSAGE-INTEGRITY
 * and another what follows it; both write nothing unless mdPresent is set, and both pick the
 * MD-RESP direction from the message type. On the way in, the two decoders hand a callback to one
 * shared walker, which does the length arithmetic while the callback reads the fields it knows. A
 * malformed attribute is reported and leaves mdPresent as it was; the caller gets no error.
 */
#include "stun/stun_middlebox.h"

#include <cstring>

#include "stun/stun_diag.h"
#include "stun/stun_wire.h"

using namespace torvel::stun;

namespace {

constexpr uint8_t kIeFlowdataReq = 1;
constexpr uint8_t kIeFlowdataResp = 2;
// 12 zero bytes, two 2-byte flow words and four 4-byte numbers: 12 + 4 + 16. The encoder and the
// decoder share these offsets, so they must change together.
constexpr uint16_t kFlowdataReqLen = 32;
// 12 zero bytes, one flow word, 2 more zero bytes and two 4-byte numbers: 12 + 2 + 2 + 8.
constexpr uint16_t kFlowdataRespLen = 24;
constexpr uint32_t kIeHeadLen = 4;

// An exact match, not a class test: an indication such as 0x0011 is neither request nor response
// here, so no MD-RESP is written for it.
bool IsRequestType(uint16_t type)
{
    return type == 0x0001 || type == 0x0004;
}

bool IsResponseType(uint16_t type)
{
    // Success and error replies to the two request types: 0x0101 and 0x0111 answer 0x0001, 0x0104
    // and 0x0114 answer 0x0004.
    return type == 0x0101 || type == 0x0104 || type == 0x0111 || type == 0x0114;
}

void WriteAttrHead(uint8_t* p, uint16_t type, uint16_t length)
{
    StoreU16(p, type);
    StoreU16(p + 2, length);
}

void WriteIeHead(uint8_t* p, uint8_t type, uint16_t length)
{
    p[0] = type;
    p[1] = 0;
    StoreU16(p + 2, length);
}

// MD-RESP-UP or MD-RESP-DN; 0 when it does not fit.
uint32_t EncodeResp(uint16_t attrType, const tagStunMdResp& resp, uint8_t* buf, uint32_t space)
{
    const uint16_t length = resp.hasFlowdataResp ? kIeHeadLen + kFlowdataRespLen : 0;
    // Tested before the first write, so a refused attribute leaves buf untouched. With flow data
    // the length is 4 + 24 = 28 and the attribute takes 32 bytes; without it, just the 4-byte head
    // is written. A success therefore never returns 0.
    if (space < 4u + length) return 0;
    WriteAttrHead(buf, attrType, length);
    if (resp.hasFlowdataResp) {
        uint8_t* ie = buf + 4;
        WriteIeHead(ie, kIeFlowdataResp, kFlowdataRespLen);
        uint8_t* v = ie + kIeHeadLen;
        std::memset(v, 0, 12);
        StoreU16(v + 12, stunlib_packFlowWord(resp.flowdataResp.fields));
        StoreU16(v + 14, 0);
        StoreU32(v + 16, resp.flowdataResp.values[0]);
        StoreU32(v + 20, resp.flowdataResp.values[1]);
    }
    return 4u + length;
}

// Walks the IEs of one attribute value. Returns true when the IEs end exactly at the
// attribute's length. Unknown IEs are passed over by their declared length.
template <typename OnIe>
bool WalkIes(const char* who, const uint8_t* value, uint32_t atrLen, bool withDifference, OnIe onIe)
{
    uint32_t pos = 0;
    while (pos < atrLen) {
        // A tail of 1 to 3 bytes cannot hold a head, and reading one would run past the value.
        if (atrLen - pos < kIeHeadLen) {
            DiagOut("%s: Failed to parse IE head (%d)\n", who, static_cast<int>(atrLen - pos));
            return false;
        }
        const uint8_t ieType = value[pos];
        const uint32_t ieLen = LoadU16(value + pos + 2);
        pos += kIeHeadLen;
        // onIe returns the bytes it needs, or 0 for a type it does not know.
        const uint32_t needed = onIe(ieType, ieLen, value + pos, atrLen - pos);
        if (needed == 0) DiagOut("%s: Unrecognized type\n", who);
        // A known IE may be longer than needed; its surplus is skipped. For one that is too short
        // onIe returns UINT32_MAX, which is bound to fail the next test.
        const uint32_t advance = ieLen > needed ? ieLen : needed;
        // Compared with the room left instead of being added to pos first, because pos +
        // UINT32_MAX would wrap. With atrLen 36, 32 bytes remain after the head: ieLen 32 ends
        // exactly at 36 and passes, ieLen 40 does not.
        if (advance > atrLen - pos) {
            pos = atrLen + 1;  // ran past the attribute
            break;
        }
        pos += advance;
    }
    // An empty value never enters the loop and passes, since 0 equals 0.
    if (pos != atrLen) {
        if (withDifference)
            DiagOut("%s: Attribute length error with difference %d\n", who, static_cast<int>(pos - atrLen));
        else
            DiagOut("%s: Attribute length error\n", who);
        return false;
    }
    return true;
}

void ReadFlowHalfWord(const uint8_t* p, tagStunFlowHalf& half)
{
    stunlib_unpackFlowWord(LoadU16(p), half.fields);
}

// One middlebox attribute: its length against the message, then its IEs. Malformed
// content only reports; mdPresent is set when the whole attribute was read.
template <typename OnIe>
void DecodeMdAttribute(const char* who, bool withDifference, const char* failed, const uint8_t* value,
                       uint32_t atrLen, uint32_t bufLen, tagStunMessage* message, OnIe onIe)
{
    bool ok = false;
    // The declared length is held against the bytes really left before any IE is read; WalkIes
    // itself checks only against atrLen.
    if (atrLen > bufLen)
        DiagOut("%s: failed nBufLen %d atrLen %d\n", who, static_cast<int>(bufLen), static_cast<int>(atrLen));
    else
        ok = WalkIes(who, value, atrLen, withDifference, onIe);
    if (ok)
        message->mdPresent = 1;
    else
        DiagOut("%s", failed);
}

}  // namespace

// Keeps the low 3 bits of each field and leaves bits 6-0 zero. Fields 5, 3, 1 give 0xA000 | 0x0C00
// | 0x0080 = 0xAC80.
uint16_t stunlib_packFlowWord(const uint8_t fields[3])
{
    return static_cast<uint16_t>(((fields[0] & 7u) << 13) | ((fields[1] & 7u) << 10) |
                                 ((fields[2] & 7u) << 7));
}

// Ignores bits 6-0, so 0xAC80 and 0xACFF both give 5, 3, 1.
void stunlib_unpackFlowWord(uint16_t word, uint8_t fields[3])
{
    fields[0] = static_cast<uint8_t>((word >> 13) & 7u);
    fields[1] = static_cast<uint8_t>((word >> 10) & 7u);
    fields[2] = static_cast<uint8_t>((word >> 7) & 7u);
}

uint32_t maliceEncodeAgent(const tagStunMessage* message, uint8_t* buf, uint32_t space)
{
    const tagStunMdAgent& agent = message->mdAgent;
    const uint16_t length = agent.hasFlowdataReq ? kIeHeadLen + kFlowdataReqLen : 0;
    // With flow data the length is 4 + 32 = 36, so 40 bytes are needed in all.
    if (space < 4u + length) {
        DiagOut("maliceEncodeAgent: Failed to encode flowdata request.\n");
        return 0;
    }
    WriteAttrHead(buf, STUN_ATTR_MdAgent, length);
    if (agent.hasFlowdataReq) {
        uint8_t* ie = buf + 4;
        WriteIeHead(ie, kIeFlowdataReq, kFlowdataReqLen);
        uint8_t* v = ie + kIeHeadLen;
        const tagStunFlowData& fd = agent.flowdataReq;
        std::memset(v, 0, 12);
        StoreU16(v + 12, stunlib_packFlowWord(fd.first.fields));
        StoreU16(v + 14, stunlib_packFlowWord(fd.second.fields));
        // The numbers alternate between the halves: first, second, first, second.
        // maliceDecodeAgent reads them back in this order.
        StoreU32(v + 16, fd.first.values[0]);
        StoreU32(v + 20, fd.second.values[0]);
        StoreU32(v + 24, fd.first.values[1]);
        StoreU32(v + 28, fd.second.values[1]);
    }
    return 4u + length;
}

uint16_t maliceRespAfterIntegrity(uint16_t messageType)
{
    if (IsRequestType(messageType)) return STUN_ATTR_MdRespUp;
    if (IsResponseType(messageType)) return STUN_ATTR_MdRespDn;
    return 0;
}

uint32_t maliceEncodeBeforeIntegrity(const tagStunMessage* message, uint8_t* buf, uint32_t space)
{
    if (!message->mdPresent) return 0;
    uint32_t written = 0;
    // When MD-AGENT does not fit, written stays 0 and the smaller MD-RESP is still tried in its
    // place.
    if (message->hasMdAgent) written += maliceEncodeAgent(message, buf, space);

    const uint16_t type = message->msgHdr.type;
    if (IsRequestType(type) && message->hasMdRespDn) {
        // written never exceeds space, as each encoder checks its room first, so the subtraction
        // cannot wrap.
        const uint32_t n = EncodeResp(STUN_ATTR_MdRespDn, message->mdRespDn, buf + written, space - written);
        if (n == 0) DiagOut("Failed to encode MD-RESP-DN before integrity\n");
        written += n;
    } else if (IsResponseType(type) && message->hasMdRespUp) {
        const uint32_t n = EncodeResp(STUN_ATTR_MdRespUp, message->mdRespUp, buf + written, space - written);
        if (n == 0) DiagOut("Failed to encode MD-RESP-UP before integrity\n");
        written += n;
    }
    return written;
}

// The MAC covers only what comes before MESSAGE-INTEGRITY, so the bytes written here are outside
// it.
uint32_t maliceEncodeAfterIntegrity(const tagStunMessage* message, uint8_t* buf, uint32_t space)
{
    if (!message->mdPresent) return 0;
    const uint16_t which = maliceRespAfterIntegrity(message->msgHdr.type);
    if (which == STUN_ATTR_MdRespUp && message->hasMdRespUp) {
        DiagOut("Encoding mdRespUP after integrity\n");
        const uint32_t n = EncodeResp(STUN_ATTR_MdRespUp, message->mdRespUp, buf, space);
        if (n == 0) DiagOut("Failed to encode MD-RESP-UP after integrity\n");
        return n;
    }
    if (which == STUN_ATTR_MdRespDn && message->hasMdRespDn) {
        DiagOut("Encoding mdRespDN after integrity\n");
        const uint32_t n = EncodeResp(STUN_ATTR_MdRespDn, message->mdRespDn, buf, space);
        if (n == 0) DiagOut("Failed to encode MD-RESP-DN after integrity\n");
        return n;
    }
    return 0;
}

void maliceDecodeAgent(const uint8_t* value, uint32_t atrLen, uint32_t bufLen, tagStunMessage* message)
{
    // Set before the value is checked, so it tells that the attribute arrived, even if malformed.
    message->hasMdAgent = 1;
    tagStunMdAgent& agent = message->mdAgent;
    DecodeMdAttribute("maliceDecodeAgent", true, "failed to decode MD-AGENT\n", value, atrLen, bufLen,
                      message,
                      [&](uint8_t type, uint32_t ieLen, const uint8_t* v, uint32_t left) -> uint32_t {
                          if (type != kIeFlowdataReq) return 0;
                          // left guards the reads below, while ieLen rejects an IE that declares
                          // less than the full layout.
                          if (left < kFlowdataReqLen || ieLen < kFlowdataReqLen) return UINT32_MAX;
                          tagStunFlowData& fd = agent.flowdataReq;
                          ReadFlowHalfWord(v + 12, fd.first);
                          ReadFlowHalfWord(v + 14, fd.second);
                          fd.first.values[0] = LoadU32(v + 16);
                          fd.second.values[0] = LoadU32(v + 20);
                          fd.first.values[1] = LoadU32(v + 24);
                          fd.second.values[1] = LoadU32(v + 28);
                          // The fields go straight into the message, so they and this flag stay
                          // set even if a later IE makes the walk fail.
                          agent.hasFlowdataReq = 1;
                          return kFlowdataReqLen;
                      });
}

void maliceDecodeResp(uint16_t attrType, const uint8_t* value, uint32_t atrLen, uint32_t bufLen,
                      tagStunMessage* message)
{
    // Any attrType other than MD-RESP-UP is taken as MD-RESP-DN.
    const bool up = attrType == STUN_ATTR_MdRespUp;
    tagStunMdResp& resp = up ? message->mdRespUp : message->mdRespDn;
    (up ? message->hasMdRespUp : message->hasMdRespDn) = 1;
    DecodeMdAttribute("maliceDecodeResp", false,
                      up ? "failed to decode MD-RESP_UP\n" : "failed to decode MD-RESP-DN\n", value, atrLen,
                      bufLen, message,
                      [&](uint8_t type, uint32_t ieLen, const uint8_t* v, uint32_t left) -> uint32_t {
                          if (type != kIeFlowdataResp) return 0;
                          if (left < kFlowdataRespLen || ieLen < kFlowdataRespLen) return UINT32_MAX;
                          // Bytes 0-11 and 14-15, which the encoder writes as zero, are not looked
                          // at.
                          ReadFlowHalfWord(v + 12, resp.flowdataResp);
                          resp.flowdataResp.values[0] = LoadU32(v + 16);
                          resp.flowdataResp.values[1] = LoadU32(v + 20);
                          resp.hasFlowdataResp = 1;
                          return kFlowdataRespLen;
                      });
}
