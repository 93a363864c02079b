#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace dvoutil {

// Copies of texts for logging with personal and secret data removed or masked.
// Mode 0: the default chain (URL credentials cut, e-mail addresses, user folders, block
// words, values after known keywords). Otherwise: bit 1 e-mail addresses, bit 2 the
// registered value A (or the value after "="), bit 4 the registered value B (likewise).
TORVEL_API std::string scrub(std::string_view text, uint32_t mode);
TORVEL_API std::string scrub(std::u16string_view text, uint32_t mode);
TORVEL_API std::string scrub(const char* text, uint32_t mode);
TORVEL_API std::string scrub(const char16_t* text, uint32_t mode);

// Registered words are masked wherever they occur (mode 0). Once reporting is on, every
// word is logged once, Base64-encoded.
TORVEL_API void addBlockWord(std::string_view word);
TORVEL_API void reportBlockWords();

// The single rules, in the order mode 0 applies them.
TORVEL_API std::string cutSensitiveUrl(std::string_view text);
TORVEL_API std::string maskEmails(std::string_view text);
TORVEL_API std::string maskUserFolder(std::string_view text);
TORVEL_API std::string maskBlockWords(std::string_view text);
TORVEL_API std::string maskKeywordValues(std::string_view text);
// The rules of the mode bits.
TORVEL_API std::string maskEmailsRegex(std::string_view text);
TORVEL_API std::string maskSecretValueA(std::string_view text);
TORVEL_API std::string maskSecretValueB(std::string_view text);
TORVEL_API std::string maskAfterEquals(std::string_view text);

}  // namespace dvoutil
