#pragma once

// The text steps of the MCC answer and the location pool: byte-exact key search,
// numbers and values after keys, splitting, and the round-trip ordering.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorn/string.h"

namespace _NEWCS_ {

// First occurrence of `key` in the `length` bytes at `buffer` (no terminator needed),
// or null.
const uint8_t* FindKeyInBuffer(const uint8_t* buffer, int32_t length, const uint8_t* key, int32_t keyLength);

// Finds the key at `cursor`, moves past it and reads the decimal digits after it (u32,
// wrapping). False when the key is missing; `value` changes only when a digit was read.
bool ParseNumberAfterKey(uint8_t*& cursor, uint32_t& remaining, const uint8_t* key, int32_t keyLength,
                         uint32_t& value);

// Finds the start key and takes the text after it up to the end key (the cursor stops on
// the end key) or up to the end. False when the start key is missing.
bool TakeValueBetweenKeys(uint8_t*& cursor, uint32_t& remaining, uint8_t*& value, uint32_t& valueLength,
                          const uint8_t* startKey, int32_t startLength, const uint8_t* endKey,
                          uint32_t endLength);

// Pieces of `text` between one-character delimiters; a missing final delimiter is added.
std::vector<CCmString> SplitString(const char* text, const CCmString& delimiter);

using LocationRtt = std::pair<CCmString, uint32_t>;
bool LessByRtt(const LocationRtt& a, const LocationRtt& b);

// A host value of an MCC answer: host[:port] of at most 255 bytes, the host made of
// letters, digits, '.', '-', '_' or a bracketed IPv6 literal, a port of 1 to 5 digits up
// to 65535. On success `host` is the host part (brackets kept) and `port` the port, or
// `defaultPort` without one.
bool SplitHostPort(std::string_view value, uint16_t defaultPort, std::string& host, uint16_t& port);

}  // namespace _NEWCS_
