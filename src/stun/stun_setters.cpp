// Transaction ids, attribute setters and message-class tests of the STUN codec.

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "stun/stun_codec.h"
#include "stun/stun_wire.h"

using namespace torvel::stun;

namespace {

// XORed into bytes 8-11 of every transaction id the system makes.
constexpr uint8_t kIdConstant[4] = {0x74, 0x76, 0x6C, 0x3F};

// Nothing in the message changes unless the text is accepted, so a false result leaves an earlier
// value and its flag in place. An empty string is accepted: it sets the flag with length 0, which
// differs from the attribute being absent. No terminator is copied, so readers must go by the
// length.
bool SetString(tagStunString& s, uint8_t& flag, const char* text, size_t maxLength, bool cut, uint8_t padByte)
{
    if (text == nullptr) return false;
    size_t length = std::strlen(text);
    if (length > maxLength) {
        // The caller chooses between refusing and shortening. With a limit of 128, a text of 129
        // bytes fails when cut is false and keeps its first 128 bytes when cut is true; the cut
        // counts bytes, not characters.
        if (!cut) return false;
        length = maxLength;
    }
    std::memcpy(s.text, text, length);
    s.length = static_cast<uint16_t>(length);
    s.padByte = padByte;
    flag = 1;
    return true;
}

}  // namespace

// Only value and byte vary, so the same pair gives the same id again and uniqueness rests on the
// caller's value. For example, value 0x01020304 puts 01 02 03 04 in bytes 0-3 and 75 74 6F 3B in
// bytes 8-11.
void stunlib_createId(uint8_t id[STUN_TRANSACTION_ID_SIZE], uint32_t value, uint8_t byte)
{
    if (id == nullptr) return;
    StoreU32(id, value);
    id[4] = 0;
    id[5] = byte;
    id[6] = 0;
    id[7] = 0;
    // Reads back bytes 0-3, so the value has to be stored before this loop.
    for (int i = 0; i < 4; ++i) id[8 + i] = static_cast<uint8_t>(id[i] ^ kIdConstant[i]);
}

// A name over 255 bytes is refused, not cut, since a shortened name would be a different user.
bool stunlib_addUserName(tagStunMessage* message, const char* userName, uint8_t padByte)
{
    return message != nullptr &&
           SetString(message->username, message->hasUsername, userName, 255, false, padByte);
}

// An overlong nonce is cut to STUN_MAX_KEPT_STRING and the call still returns true, so the result
// does not tell the caller that it was shortened.
bool stunlib_addNonce(tagStunMessage* message, const char* nonce, uint8_t padByte)
{
    return message != nullptr &&
           SetString(message->nonce, message->hasNonce, nonce, STUN_MAX_KEPT_STRING, true, padByte);
}

bool stunlib_addSoftware(tagStunMessage* message, const char* software, uint8_t padByte)
{
    return message != nullptr && SetString(message->softwareName, message->hasSoftware, software,
                                           STUN_MAX_KEPT_STRING, true, padByte);
}

bool stunlib_addRealm(tagStunMessage* message, const char* realm, uint8_t padByte)
{
    return message != nullptr && SetString(message->realm, message->hasRealm, realm, 128, false, padByte);
}

bool stunlib_addQimvoflow(tagStunMessage* message, uint16_t flowType, uint32_t userId, uint64_t confId,
                          uint8_t transportId)
{
    if (message == nullptr) return false;
    message->hasQimvoflow = 1;
    message->qimvoflow = {flowType, userId, confId, transportId};
    return true;
}

// The code is split as STUN carries it, in hundreds and remainder: 401 becomes class 4 and number
// 1. A null reason is stored as an empty one.
bool stunlib_addError(tagStunMessage* message, const char* reason, uint16_t errorCode, uint8_t padByte)
{
    if (message == nullptr) return false;
    tagStunError& e = message->error;
    e.errorClass = static_cast<uint8_t>(errorCode / 100);
    e.number = static_cast<uint8_t>(errorCode % 100);
    char text[STUN_MAX_ERR_REASON];
    const int n = std::snprintf(text, sizeof text, "%s", reason != nullptr ? reason : "");
    // snprintf returns the length the whole text would need, which may exceed the buffer, and a
    // negative value on failure. The clamp keeps the copy to the bytes really written, without the
    // terminator.
    const size_t length =
        n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    std::memcpy(e.reason, text, length);
    e.reasonLength = static_cast<uint16_t>(length);
    e.padByte = padByte;
    message->hasErrorCode = 1;
    return true;
}

bool stunlib_addRequestedTransport(tagStunMessage* message, uint8_t protocol)
{
    if (message == nullptr) return false;
    message->hasRequestedTransport = 1;
    message->requestedTransport = {protocol, {0, 0, 0}};
    return true;
}

// Takes the platform's AF_ constant, whose values differ from the STUN family codes, and maps it.
// Another family returns false before the message is touched.
bool stunlib_addRequestedAddrFamily(tagStunMessage* message, int family)
{
    if (message == nullptr) return false;
    uint8_t stunFamily = 0;
    if (family == AF_INET)
        stunFamily = STUN_ADDR_FAMILY_IPV4;
    else if (family == AF_INET6)
        stunFamily = STUN_ADDR_FAMILY_IPV6;
    else
        return false;
    message->hasRequestedAddrFamily = 1;
    message->requestedAddressFamily = {stunFamily, {0, 0, 0}};
    return true;
}

bool stunlib_addChannelNumber(tagStunMessage* message, uint16_t channelNumber)
{
    if (message == nullptr) return false;
    message->hasChannelNumber = 1;
    message->channelNumber = {channelNumber, 0};
    return true;
}

// addr and port are in host byte order; the encoder swaps them when it writes the wire form. The
// IPv6 setter below takes its address as 16 bytes in network order instead.
void stunlib_setIP4Address(tagStunAddress* address, uint32_t addr, uint16_t port)
{
    if (address == nullptr) return;
    address->family = STUN_ADDR_FAMILY_IPV4;
    address->ipv4 = addr;
    address->port = port;
}

void stunlib_setIP6Address(tagStunAddress* address, const uint8_t addr[16], uint16_t port)
{
    if (address == nullptr || addr == nullptr) return;
    address->family = STUN_ADDR_FAMILY_IPV6;
    std::memcpy(address->ipv6, addr, 16);
    address->port = port;
}

// Needs a non-null message, which its callers test first. The mask drops the method bits, so a
// request of one method tests the same as a request of another.
static uint16_t ClassOf(const tagStunMessage* message)
{
    return message->msgHdr.type & STUN_MSG_CLASS_MASK;
}

bool stunlib_isRequest(const tagStunMessage* message)
{
    return message != nullptr && ClassOf(message) == STUN_MSG_CLASS_REQUEST;
}

bool stunlib_isSuccessResponse(const tagStunMessage* message)
{
    return message != nullptr && ClassOf(message) == STUN_MSG_CLASS_SUCCESS;
}

bool stunlib_isErrorResponse(const tagStunMessage* message)
{
    return message != nullptr && ClassOf(message) == STUN_MSG_CLASS_ERROR;
}

bool stunlib_isResponse(const tagStunMessage* message)
{
    return stunlib_isSuccessResponse(message) || stunlib_isErrorResponse(message);
}

bool stunlib_isIndication(const tagStunMessage* message)
{
    return message != nullptr && ClassOf(message) == STUN_MSG_CLASS_INDICATION;
}

// Compares the whole type, not just the class, so a Connect error response still falls under the
// default and gives true.
bool stunlib_isFingerprintRequired(const tagStunMessage* message)
{
    if (message == nullptr) return false;
    switch (message->msgHdr.type) {
        // TURN Send and Data indications, RFC 6062 Connect request and response.
        case STUN_MSG_SendIndicationMsg:
        case STUN_MSG_DataIndicationMsg:
        case STUN_MSG_ConnectRequestMsg:
        case STUN_MSG_ConnectResponseMsg:
            return false;
        default:
            return true;
    }
}
