#pragma once

// Helpers that the ticket and token codecs and their key contexts share.

#include <cstdint>
#include <vector>

namespace torvel::security {

// The 95-character key ingredient of version-1 ticket keys. Every writer and reader of
// version-1 tickets must use the same text. Setting: TORVEL_TICKET_KEY_INGREDIENT (exactly
// 95 printable ASCII characters, else the default is used with a warning). The default
// is the 95 printable ASCII characters in code order, " !\"#$%&'()*+,-./0123...}~".
const char* TicketKeyIngredient();
inline constexpr uint32_t kTicketKeyIngredientLength = 95;

// Length of a ticket or token text without one file-name suffix: ".wav" or ".smi" (4),
// else ".sa" or ".rm" (3). A text shorter than a suffix is not tested for it.
uint32_t TicketTrimLen(const uint8_t* ticket, uint32_t length);

// Index of the first byte where a and b differ, -1 when they are equal. The time taken
// depends on the length only, so a MAC or digest check leaks nothing of where it failed.
int32_t ConstantTimeFirstDifference(const uint8_t* a, const uint8_t* b, uint32_t length);

// A zero-initialised copy of `length` bytes with one extra zero byte after them; null on
// no memory. A null source gives a buffer of zeros.
uint8_t* DuplicateBytes(const uint8_t* source, uint32_t length);

// DuplicateBytes, but null for a null source (a copy of an absent byte string).
inline uint8_t* DuplicateBytesOrNull(const uint8_t* source, uint32_t length)
{
    return source ? DuplicateBytes(source, length) : nullptr;
}

// Releases a buffer made with new[] (and by the crypto service's allocator), wiping its
// `length` bytes first, and sets the pointer to null.
void ReleaseBytes(uint8_t*& buffer, uint32_t length);
// Wipes and empties a work buffer that held a body or key material.
void WipeBytes(std::vector<uint8_t>& bytes);

}  // namespace torvel::security
