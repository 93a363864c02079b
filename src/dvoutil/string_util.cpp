/*
 * Implements byte-wise text operations: bounded printf formatting, comparison, validation,
 * splitting, trimming, random texts and conversion between UTF-8 and UTF-16. The methods share no
 * mutable state and return new strings, so calls may come in any order. Case changes touch only
 * ASCII letters and keep the length, which lets the case-insensitive search use positions from a
 * lower-cased copy in the original text. The two converters replace malformed input with U+FFFD
 * and carry on; when an exception stops them, they log it and return the part already converted.
 */
#include "dvoutil/string_util.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "dvoutil/logger.h"
#include "dvoutil/random_bytes.h"

namespace dvoutil {

namespace {

// Enough for an output of up to 1023 bytes in the first pass, because the terminating zero needs a
// place too.
constexpr size_t kFirstFormatBuffer = 1024;
// Outputs of this many bytes or more are refused, which bounds the memory a single format call can
// claim.
constexpr size_t kLargestFormatBuffer = size_t(1) << 28;
constexpr char16_t kReplacement = 0xFFFD;

// Both converters call this from their catch blocks, so the text is the same for either direction
// and the operation tells which one failed.
void logConversionFailure(const char* operation)
{
    LoggerUtil::getLogger("DVOUtility").error(LogItem(operation), LogItem("failed to cast utf8"));
}

// Plain range tests do not depend on the C locale and accept negative char values, which the
// <cctype> functions do not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes one code point in the shortest UTF-8 form: the lead byte carries the length and the top
// bits, each following byte six more bits. U+20AC, for example, becomes E2 82 AC. The value is not
// checked here; unicodetoUtf8 has to replace lone surrogates before it calls.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The local part of an address: atoms of these bytes joined by single dots.
bool isLocalByte(char c)
{
    static constexpr std::string_view kExtra = "!#$%&'*+-/=?^_`{|}~";
    return isAsciiLetter(c) || isDigit(c) || kExtra.find(c) != std::string_view::npos;
}

// One part of a domain between dots: 1 to 63 letters, digits or hyphens, with no hyphen at either
// end. The test for empty has to come first, because front() and back() need at least one
// character.
bool isDomainLabel(std::string_view label)
{
    if (label.empty() || label.size() > 63) return false;
    auto alnum = [](char c) { return isAsciiLetter(c) || isDigit(c); };
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    for (char c : label)
        if (!alnum(c) && c != '-') return false;
    return true;
}

}  // namespace

// Formats into a 1024-byte buffer and repeats only if the result did not fit. A null format gives
// an empty string.
std::string StringUtil::format(const char* fmt, ...)
{
    if (!fmt) return {};
    std::string out(kFirstFormatBuffer, '\0');
    va_list args;
    va_start(args, fmt);
    va_list pass;
    // vsnprintf uses up the list it is given, so each pass works on its own copy and args stays
    // usable for the second one.
    va_copy(pass, args);
    int needed = std::vsnprintf(out.data(), out.size(), fmt, pass);
    va_end(pass);
    // One more pass at most: the first one told us the exact size.
    if (needed >= 0 && static_cast<size_t>(needed) >= out.size() && static_cast<size_t>(needed) < kLargestFormatBuffer) {
        // vsnprintf counts without the terminating zero, hence the extra byte: a result of 1024
        // characters misses the first buffer and gets one of 1025.
        out.assign(static_cast<size_t>(needed) + 1, '\0');
        va_copy(pass, args);
        needed = std::vsnprintf(out.data(), out.size(), fmt, pass);
        va_end(pass);
    }
    va_end(args);
    // Catches a formatter error, an output at or above the limit, for which no second pass ran,
    // and a second pass that still did not fit. A truncated text is not returned.
    if (needed < 0 || static_cast<size_t>(needed) >= out.size()) return {};
    out.resize(static_cast<size_t>(needed));
    return out;
}

bool StringUtil::equals(std::string_view a, std::string_view b) { return a == b; }

// Compares zero-terminated texts. A null pointer or an n outside 1 to 4096 gives false, so two
// null pointers do not count as equal.
bool StringUtil::equalsBounded(const char* a, const char* b, int n)
{
    if (!a || !b || n < 1 || n > 4096) return false;
    int compared = 0;
    while (*a && *b && compared < n) {
        if (*a != *b) return false;
        ++a;
        ++b;
        ++compared;
    }
    return *a == *b;
}

bool StringUtil::equalsIgnoreCase(std::string_view a, std::string_view b)
{
    // Equal sizes are also what allows the loop to index b with positions of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toLowerByte(a[i]) != toLowerByte(b[i])) return false;
    return true;
}

bool StringUtil::contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Searches lower-cased copies of both texts. An empty text contains nothing, not even an empty
// part, while an empty part is found in any other text.
bool StringUtil::containsIgnoreCase(std::string_view text, std::string_view part)
{
    if (text.empty()) return false;
    return toLower(text).find(toLower(part)) != std::string::npos;
}

bool StringUtil::isAlphaNumeric(char c) { return isAsciiLetter(c) || isDigit(c); }

// A plus sign, a blank or a decimal point gives false. The length is not limited, so a text that
// passes may still be too large for an integer type.
bool StringUtil::isNumber(std::string_view text)
{
    if (text.empty()) return false;
    if (text.front() == '-') text.remove_prefix(1);
    for (char c : text)
        if (!isDigit(c)) return false;
    return true;
}

// Matches the whole text against the address grammar without a regular-expression engine,
// so a long input costs linear time and no deep recursion.
bool StringUtil::isEmail(std::string_view text)
{
    // The first @ separates the halves. A second one ends up in the domain, where neither the
    // label test nor the letter test accepts it.
    const size_t at = text.find('@');
    if (text.empty() || at == std::string_view::npos) return false;
    std::string_view local = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    if (local.empty()) return false;
    for (size_t start = 0;;) {
        size_t dot = local.find('.', start);
        std::string_view atom = local.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty atom means a dot at the start or end of the local part, or two dots in a row,
        // as in "x..y".
        if (atom.empty()) return false;
        for (char c : atom)
            if (!isLocalByte(c)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The part after the last dot is held to a stricter rule than the other labels: letters only,
    // at least two of them. A domain without a dot is refused.
    const size_t lastDot = domain.rfind('.');
    if (lastDot == std::string_view::npos) return false;
    std::string_view top = domain.substr(lastDot + 1);
    if (top.size() < 2 || top.size() > 253) return false;
    for (char c : top)
        if (!isAsciiLetter(c)) return false;
    // If the domain starts with its only dot, labels is empty here and isDomainLabel refuses it.
    std::string_view labels = domain.substr(0, lastDot);
    for (size_t start = 0;;) {
        size_t dot = labels.find('.', start);
        if (!isDomainLabel(labels.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Maps random 32-bit numbers to the alphabet by remainder. A length below 1 gives an empty string,
// and this is tested before the length is converted to an unsigned size.
std::string StringUtil::randomString(int length)
{
    static constexpr char kAlphabet[] = "0123456789abcdefghijKLMNOPQRSTUVWXYZ";
    static constexpr uint32_t kCount = 36;
    // Values at or above the last whole multiple of 36 are drawn again, so every letter is
    // equally likely.
    static constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kCount + 1) % kCount;
    if (length < 1) return {};
    std::string out;
    out.reserve(static_cast<size_t>(length));
    std::vector<uint32_t> pool(static_cast<size_t>(length));
    // A round yields fewer letters than the pool has numbers if some were discarded; the pool is
    // then filled afresh until the text is complete.
    while (out.size() < static_cast<size_t>(length)) {
        detail::fillRandom(pool.data(), pool.size() * sizeof(uint32_t));
        for (uint32_t r : pool) {
            if (r > kLimit) continue;
            out += kAlphabet[r % kCount];
            if (out.size() == static_cast<size_t>(length)) break;
        }
    }
    return out;
}

std::string StringUtil::createGuidString()
{
    uint8_t b[16];
    detail::fillRandom(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4 (RFC 4122, section 4.4)
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    // The bytes are joined with the highest first, so the text shows them in array order whatever
    // the byte order of the machine.
    const uint32_t data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    const unsigned data2 = unsigned(b[4]) << 8 | b[5];
    const unsigned data3 = unsigned(b[6]) << 8 | b[7];
    return format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2, data3, b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
}

std::string StringUtil::removeChar(std::string_view text, char c)
{
    std::string out;
    out.reserve(text.size());
    for (char x : text)
        if (x != c) out += x;
    return out;
}

// Finds matches in a lower-cased copy and replaces them in the original, so text outside the
// matches keeps its case. The copy is made anew for each search because a replacement can shift
// what follows.
std::string StringUtil::replaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out(text);
    // An empty search text would match forever at the same place.
    if (from.empty()) return out;
    const std::string needle = toLower(from);
    size_t at = 0;
    while (at <= out.size()) {
        const size_t found = toLower(out).find(needle, at);
        if (found == std::string::npos) break;
        out.replace(found, needle.size(), to);
        // Continues behind the inserted text. Replacing "a" with "aa" would otherwise find its own
        // output again and never end.
        at = found + to.size();
    }
    return out;
}

// Cuts at each byte that occurs in delimiters, strips blanks from the pieces and keeps empty ones:
// "a, b,,c" cut at "," gives "a", "b", "" and "c". An empty text gives no pieces, and a delimiter
// at the end gives a last empty piece.
std::vector<std::string> StringUtil::split(std::string_view text, std::string_view delimiters)
{
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (delimiters.find(text[i]) == std::string_view::npos) continue;
        pieces.push_back(trimChar(text.substr(start, i - start), ' '));
        start = i + 1;
    }
    pieces.push_back(trimChar(text.substr(start), ' '));
    return pieces;
}

// Cuts at the whole separator and, unlike split, drops pieces that are empty after trimming: "a,
// b,,c" cut at "," gives "a", "b" and "c".
std::vector<std::string> StringUtil::splitByString(std::string_view text, std::string_view separator)
{
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    // An empty separator would be found at the same place forever, so the text comes back as one
    // piece, untrimmed.
    if (separator.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t found = text.find(separator, start);
        std::string piece = trimChar(text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start), ' ');
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (found == std::string_view::npos) break;
        start = found + separator.size();
    }
    return pieces;
}

// Bytes of multi-byte UTF-8 characters lie outside A-Z and stay as they are, so valid UTF-8 stays
// valid.
std::string StringUtil::toLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = toLowerByte(c);
    return out;
}

std::string StringUtil::toUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = toUpperByte(c);
    return out;
}

std::u16string StringUtil::toLower(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

std::u16string StringUtil::toUpper(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

// Removes c from both ends only. A text made up entirely of c becomes empty.
std::string StringUtil::trimChar(std::string_view text, char c)
{
    const size_t first = text.find_first_not_of(c);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(c);
    return std::string(text.substr(first, last - first + 1));
}

// Differs from trimChar in one case: a text consisting only of c is returned unchanged instead of
// empty.
std::string StringUtil::trimCharKeepBlank(std::string_view text, char c)
{
    if (!text.empty() && text.find_first_not_of(c) == std::string_view::npos) return std::string(text);
    return trimChar(text, c);
}

// Here set is a group of single bytes, any of which is removed from either end, in any order.
std::string StringUtil::trim(std::string_view text, std::string_view set)
{
    const size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(set);
    return std::string(text.substr(first, last - first + 1));
}

std::string StringUtil::unicodetoUtf8(std::u16string_view text)
{
    std::string out;
    try {
        // A UTF-16 unit needs at most three bytes, and a surrogate pair four for its two units, so
        // the output does not have to grow in the loop.
        out.reserve(text.size() * 3);
        for (size_t i = 0; i < text.size(); ++i) {
            uint32_t cp = text[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // Each half of the pair carries ten bits above 0x10000: D83D DE00 gives 0x10000 +
                // 0xF400 + 0x200 = U+1F600. The low half is then skipped.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                // Only the unpaired unit is replaced; the unit after it is examined on its own in
                // the next round.
                cp = kReplacement;
            }
            appendUtf8(out, cp);
        }
    } catch (const std::exception&) {
        // Out of memory or past the largest string: what was converted so far stands.
        logConversionFailure("dvoutil::StringUtil::unicodetoUtf8");
    }
    return out;
}

// The null test is needed because a view built from a null pointer would read through it to find
// the length.
std::string StringUtil::unicodetoUtf8(const char16_t* text) { return text ? unicodetoUtf8(std::u16string_view(text)) : std::string(); }

// Invalid sequences become one U+FFFD per maximal ill-formed subpart (Unicode 15,
// section 3.9, "U+FFFD Substitution of Maximal Subparts").
std::u16string StringUtil::utf8toUnicode(std::string_view text)
{
    std::u16string out;
    try {
        // No byte yields more than one UTF-16 unit, and four-byte sequences yield two, so this is
        // enough.
        out.reserve(text.size());
        size_t i = 0;
        while (i < text.size()) {
            const uint8_t b0 = static_cast<uint8_t>(text[i]);
            if (b0 < 0x80) {
                out += static_cast<char16_t>(b0);
                ++i;
                continue;
            }
            size_t need;
            uint32_t cp;
            // The range allowed for the next byte. Some lead bytes narrow it for the second byte:
            // E0 and F0 to exclude overlong forms, ED to exclude surrogates, F4 to exclude values
            // above U+10FFFF.
            uint8_t low = 0x80, high = 0xBF;
            if (b0 >= 0xC2 && b0 <= 0xDF) {
                need = 1;
                cp = b0 & 0x1F;
            } else if (b0 >= 0xE0 && b0 <= 0xEF) {
                need = 2;
                cp = b0 & 0x0F;
                if (b0 == 0xE0) low = 0xA0;
                if (b0 == 0xED) high = 0x9F;
            } else if (b0 >= 0xF0 && b0 <= 0xF4) {
                need = 3;
                cp = b0 & 0x07;
                if (b0 == 0xF0) low = 0x90;
                if (b0 == 0xF4) high = 0x8F;
            } else {
                // Stray continuation bytes, C0 and C1, which could only start overlong forms, and
                // F5 upwards cannot begin a sequence. Each is replaced singly.
                out += kReplacement;
                ++i;
                continue;
            }
            size_t used = 1;
            bool ok = true;
            for (size_t k = 0; k < need; ++k) {
                if (i + used >= text.size()) {
                    ok = false;
                    break;
                }
                const uint8_t b = static_cast<uint8_t>(text[i + used]);
                if (b < low || b > high) {
                    ok = false;
                    break;
                }
                // The narrowed range applies to the second byte only; later ones may be any
                // continuation byte.
                low = 0x80;
                high = 0xBF;
                cp = (cp << 6) | (b & 0x3F);
                ++used;
            }
            // Skips the lead and the bytes accepted so far, but not the one that broke the
            // sequence, which may start a character: E2 82 41 gives U+FFFD and then "A". Since
            // used is at least 1, the loop always advances.
            i += used;
            if (!ok) {
                out += kReplacement;
            } else if (cp >= 0x10000) {
                // Splits the value into two halves of ten bits: U+1F600 leaves 0xF600, which gives
                // D83D and DE00.
                cp -= 0x10000;
                out += static_cast<char16_t>(0xD800 + (cp >> 10));
                out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                out += static_cast<char16_t>(cp);
            }
        }
    } catch (const std::exception&) {
        // Out of memory or past the largest string: what was converted so far stands.
        logConversionFailure("dvoutil::StringUtil::utf8toUnicode");
    }
    return out;
}

std::u16string StringUtil::utf8toUnicode(const char* text) { return text ? utf8toUnicode(std::string_view(text)) : std::u16string(); }

}  // namespace dvoutil
