/*
 * Supplies the key ingredient that version-1 keys are made with, and the byte helpers for
 * trimming, comparing, copying and wiping ticket data. The ingredient is chosen on the first
 * request and then stays fixed for the life of the process. DuplicateBytes and ReleaseBytes work
 * as a pair on new[] buffers, so the caller must keep each length beside its pointer.
 */
#include "security/ticket_common.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "foundation/session_log.h"

namespace torvel::security {

namespace {

constexpr char kDefaultIngredient[] =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
    "abcdefghijklmnopqrstuvwxyz{|}~";
static_assert(sizeof(kDefaultIngredient) - 1 == kTicketKeyIngredientLength);

bool IsIngredient(std::string_view text)
{
    if (text.size() != kTicketKeyIngredientLength) return false;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

const char* LoadIngredient()
{
    const char* setting = std::getenv("TORVEL_TICKET_KEY_INGREDIENT");
    if (setting == nullptr) return kDefaultIngredient;
    if (IsIngredient(setting)) {
        // Later changes to the environment may overwrite what getenv returned, so the text is
        // copied; the static copy keeps the returned pointer valid.
        static std::string copy(setting);
        return copy.c_str();
    }
    // The value is key material: only its shape is reported.
    TV_LOG(2, "TicketKeyIngredient",
           "TORVEL_TICKET_KEY_INGREDIENT is not 95 printable ASCII characters, using the default");
    return kDefaultIngredient;
}

bool EndsWith(const uint8_t* text, uint32_t length, std::string_view suffix)
{
    return length >= suffix.size() && std::memcmp(text + length - suffix.size(), suffix.data(), suffix.size()) == 0;
}

}  // namespace

const char* TicketKeyIngredient()
{
    static const char* ingredient = LoadIngredient();
    return ingredient;
}

uint32_t TicketTrimLen(const uint8_t* ticket, uint32_t length)
{
    if (ticket == nullptr) return length;
    if (EndsWith(ticket, length, ".wav") || EndsWith(ticket, length, ".smi")) return length - 4;
    if (EndsWith(ticket, length, ".sa") || EndsWith(ticket, length, ".rm")) return length - 3;
    return length;
}

int32_t ConstantTimeFirstDifference(const uint8_t* a, const uint8_t* b, uint32_t length)
{
    // found becomes all ones at the first difference; index is taken only while it is 0.
    uint32_t found = 0;
    uint32_t index = 0;
    // No early exit: with 1,2,3,4 against 1,9,3,7, index becomes 1 at i=1, and found then masks
    // out the difference at i=3.
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t differs = static_cast<uint32_t>(-static_cast<int32_t>((a[i] ^ b[i]) != 0));
        index |= i & differs & ~found;
        found |= differs;
    }
    return found ? static_cast<int32_t>(index) : -1;
}

uint8_t* DuplicateBytes(const uint8_t* source, uint32_t length)
{
    // Widening before the addition keeps the largest 32-bit length from wrapping to 0 where size_t
    // has 64 bits.
    uint8_t* copy = new (std::nothrow) uint8_t[size_t{length} + 1]();
    if (copy != nullptr && source != nullptr && length != 0) std::memcpy(copy, source, length);
    return copy;
}

void ReleaseBytes(uint8_t*& buffer, uint32_t length)
{
    if (buffer != nullptr) {
        // A plain memset just before delete[] could be optimised away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(buffer, length);
        delete[] buffer;
    }
    buffer = nullptr;
}

void WipeBytes(std::vector<uint8_t>& bytes)
{
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace torvel::security
