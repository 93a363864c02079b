/*
 * Picks keyed values out of a text buffer and splits lists and host addresses. The cursor
 * functions search forward and move cursor and remaining together, so successive calls must ask
 * for keys in the order they occur in the buffer. A key that is not found leaves both unchanged.
 */
#include "session/answer_text.h"

#include <torvel/session_options.h>

#include <cstring>

namespace _NEWCS_ {

const uint8_t* FindKeyInBuffer(const uint8_t* buffer, int32_t length, const uint8_t* key, int32_t keyLength)
{
    if (length < 1 || keyLength < 1 || !buffer || !key || keyLength > length) return nullptr;
    // The last start tried is length - keyLength, so the compare stays inside the buffer: 10 bytes
    // and a 3-byte key end at offset 7.
    for (int32_t at = 0; at <= length - keyLength; ++at)
        if (std::memcmp(buffer + at, key, static_cast<size_t>(keyLength)) == 0) return buffer + at;
    return nullptr;
}

namespace {

// The key at the cursor: moves the cursor just past it, or returns false.
bool SkipPastKey(uint8_t*& cursor, uint32_t& remaining, const uint8_t* key, int32_t keyLength)
{
    const uint8_t* found = FindKeyInBuffer(cursor, static_cast<int32_t>(remaining), key, keyLength);
    if (!found) return false;
    uint32_t passed = static_cast<uint32_t>(found - cursor) + static_cast<uint32_t>(keyLength);
    cursor += passed;
    remaining -= passed;
    return true;
}

bool IsHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool IsIpv6Character(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

bool ParseNumberAfterKey(uint8_t*& cursor, uint32_t& remaining, const uint8_t* key, int32_t keyLength,
                         uint32_t& value)
{
    if (!SkipPastKey(cursor, remaining, key, keyLength)) return false;
    uint32_t number = 0;
    bool digits = false;
    while (remaining > 0 && *cursor >= '0' && *cursor <= '9') {
        number = number * 10 + static_cast<uint32_t>(*cursor - '0');
        digits = true;
        ++cursor;
        --remaining;
    }
    // A key without digits still returns true and leaves value as it was, so the caller should set
    // a default beforehand.
    if (digits) value = number;
    return true;
}

// Returns a pointer into the caller's buffer, without a terminating zero. With keys "a=" and ";",
// the text "a=12;b" gives "12" with length 2 and leaves the cursor on the ";", which is not
// consumed. An empty value returns true with null and 0; without an end key, everything left is
// the value.
bool TakeValueBetweenKeys(uint8_t*& cursor, uint32_t& remaining, uint8_t*& value, uint32_t& valueLength,
                          const uint8_t* startKey, int32_t startLength, const uint8_t* endKey, uint32_t endLength)
{
    if (!SkipPastKey(cursor, remaining, startKey, startLength)) return false;
    value = nullptr;
    valueLength = 0;
    if (remaining == 0) return true;
    const uint8_t* end =
        FindKeyInBuffer(cursor, static_cast<int32_t>(remaining), endKey, static_cast<int32_t>(endLength));
    if (end) {
        uint32_t length = static_cast<uint32_t>(end - cursor);
        if (length == 0) return true;
        value = cursor;
        valueLength = length;
        cursor += length;
        remaining -= length;
        return true;
    }
    value = cursor;
    valueLength = remaining;
    cursor += remaining;
    remaining = 0;
    return true;
}

std::vector<CCmString> SplitString(const char* text, const CCmString& delimiter)
{
    std::vector<CCmString> pieces;
    if (!text || !*text || delimiter.empty()) return pieces;
    std::string whole(text);
    char mark = delimiter[0];
    // The added mark lets the loop close the last piece: "a;b" and "a;b;" both give two pieces,
    // while "a;;b" gives three, the middle one empty. Only the delimiter's first character counts.
    if (whole.back() != mark) whole.push_back(mark);
    size_t start = 0;
    for (size_t at = whole.find(mark); at != std::string::npos; at = whole.find(mark, start)) {
        pieces.emplace_back(whole.substr(start, at - start));
        start = at + 1;
    }
    return pieces;
}

bool LessByRtt(const LocationRtt& a, const LocationRtt& b)
{
    // Compared as signed, so 0xFFFFFFFF counts as -1 and sorts before 0.
    return static_cast<int32_t>(a.second) < static_cast<int32_t>(b.second);
}

// Writes host and port only on success. The default port applies only when no colon follows the
// host; "host:" is refused.
bool SplitHostPort(std::string_view value, uint16_t defaultPort, std::string& host, uint16_t& port)
{
    if (value.empty() || value.size() > MM_SESSION_OPT_MCS_ADDR_BUFFER_SIZE - 1) return false;
    std::string_view hostPart;
    std::string_view rest;
    if (value.front() == '[') {
        size_t close = value.find(']');
        // At least two characters must stand between the brackets, as in "[::]", where close is 3.
        // The brackets stay part of the host.
        if (close == std::string_view::npos || close < 3) return false;
        for (char c : value.substr(1, close - 1))
            if (!IsIpv6Character(c)) return false;
        hostPart = value.substr(0, close + 1);
        rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1"
        // leaves ":1" as the port digits.
        size_t colon = value.find(':');
        hostPart = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
        if (hostPart.empty()) return false;
        for (char c : hostPart)
            if (!IsHostCharacter(c)) return false;
    }
    uint16_t chosen = defaultPort;
    if (!rest.empty()) {
        std::string_view digits = rest.substr(1);
        // Five digits reach at most 99999, so the sum cannot overflow before the range test.
        if (digits.empty() || digits.size() > 5) return false;
        uint32_t number = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + static_cast<uint32_t>(c - '0');
        }
        if (number > 65535) return false;
        chosen = static_cast<uint16_t>(number);
    }
    host.assign(hostPart);
    port = chosen;
    return true;
}

}  // namespace _NEWCS_
