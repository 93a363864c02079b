/*
 * Converts between raw bytes and Base64 text and tests whether text looks like Base64. The decoder
 * and both tests share one reverse table. The buffer functions do the conversion: *outLength is
 * the capacity on entry and the count on return. The string and SharedBytes functions allocate a
 * buffer, call them and take the length from that count.
 */
#include "dvoutil/base64.h"

#include <array>
#include <limits>

namespace dvoutil {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;

// Built at compile time. Bytes without a value hold -1, so a sign test tells them apart; '-' and
// '_' share 62 and 63 with '+' and '/'.
constexpr std::array<int8_t, 256> makeDecodeTable()
{
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    table[static_cast<uint8_t>('-')] = 62;
    table[static_cast<uint8_t>('_')] = 63;
    return table;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

int base64DecodeChar(char c) { return kDecode[static_cast<uint8_t>(c)]; }

// Gives an upper bound, not the exact length: with both flags set, 4 bytes give 5, rounded up to
// 8, while the encoder writes 6. Take the real length from what base64EncodeBuffer reports.
size_t base64EncodeRequiredLength(size_t n, int flags)
{
    // Saturates rather than wraps, so a huge length cannot yield a small size that passes the
    // encoder's capacity check.
    if (n > std::numeric_limits<size_t>::max() / 4 - 3) return std::numeric_limits<size_t>::max();
    size_t r = n / 3 * 4 + (n % 3) * 4 / 3;  // 4n/3 rounded down, without overflowing
    if (!(flags & BASE64_FLAG_NOPAD)) r += n % 3;
    const size_t breaks = 2 * (r / kLineLength + 1);
    if ((r % kLineLength) % 4 != 0) r += 4 - r % 4;
    if (!(flags & BASE64_FLAG_NOCRLF)) r += breaks;
    return r;
}

bool base64EncodeBuffer(const uint8_t* bytes, size_t length, char* out, size_t* outLength, int flags)
{
    if (!bytes || !out || !outLength) return false;
    if (*outLength < base64EncodeRequiredLength(length, flags)) return false;
    const bool breakLines = !(flags & BASE64_FLAG_NOCRLF);
    size_t written = 0, groupsOnLine = 0;
    auto put = [&](char c) { out[written++] = c; };
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        put(kAlphabet[v >> 18]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
        // A break after every full line of 19 groups, none after the text's last group.
        if (breakLines && ++groupsOnLine == kLineLength / 4 && i + 3 < length) {
            put('\r');
            put('\n');
            groupsOnLine = 0;
        }
    }
    // A lone byte 0x4D gives the values 19 and 16, then two '=': "TQ==". Two bytes left give three
    // characters and one '='.
    const size_t left = length - i;
    if (left > 0) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (left == 2) v |= uint32_t(bytes[i + 1]) << 8;
        put(kAlphabet[v >> 18]);
        put(kAlphabet[(v >> 12) & 63]);
        if (left == 2) put(kAlphabet[(v >> 6) & 63]);
        if (!(flags & BASE64_FLAG_NOPAD))
            for (size_t k = left + 1; k < 4; ++k) put('=');
    }
    *outLength = written;
    return true;
}

// With a null out nothing is written and the result is false, yet *outLength receives the decoded
// size. A short buffer is filled as far as it goes, and the count then exceeds its room.
bool base64DecodeBuffer(const char* text, size_t length, uint8_t* out, size_t* outLength)
{
    if (!text || !outLength) return false;
    const size_t room = out ? *outLength : 0;
    bool fits = out != nullptr;
    size_t counted = 0;
    auto emit = [&](uint8_t b) {
        if (counted < room)
            out[counted] = b;
        else
            fits = false;
        ++counted;
    };
    size_t i = 0;
    // A zero byte ends decoding only where it would begin a group.
    while (i < length && text[i] != '\0') {
        uint32_t bits = 0;
        int k = 0;
        for (; k < 4 && i < length; ++i) {
            const int v = kDecode[static_cast<uint8_t>(text[i])];
            if (v < 0) continue;
            bits = bits << 6 | uint32_t(v);
            ++k;
        }
        if (k == 0) break;
        // Left-aligns a short final group in 24 bits. "TWE" has k = 3: shifted by 6, it yields 6 *
        // 3 / 8 = 2 bytes, 0x4D and 0x61; a lone character yields none.
        bits <<= 6 * (4 - k);
        const int bytes = 6 * k / 8;
        for (int b = 0; b < bytes; ++b) emit(static_cast<uint8_t>(bits >> (16 - 8 * b)));
    }
    *outLength = counted;
    return fits;
}

std::string base64Encode(const uint8_t* bytes, size_t length)
{
    static const uint8_t kNothing = 0;
    if (!bytes) {
        // No data: nothing to encode, whatever the length says.
        bytes = &kNothing;
        length = 0;
    }
    std::string out(base64EncodeRequiredLength(length, BASE64_FLAG_NOCRLF), '\0');
    size_t written = out.size();
    if (!base64EncodeBuffer(bytes, length, out.data(), &written, BASE64_FLAG_NOCRLF)) return {};
    out.resize(written);
    return out;
}

std::string base64Encode(std::string_view bytes) { return base64Encode(reinterpret_cast<const uint8_t*>(bytes.data() ? bytes.data() : ""), bytes.size()); }

std::string base64Decode(std::string_view text)
{
    // Four characters give at most three bytes, so a buffer as long as the text has room for the
    // whole result.
    std::string out(text.size(), '\0');
    size_t counted = out.size();
    base64DecodeBuffer(text.data() ? text.data() : "", text.size(), reinterpret_cast<uint8_t*>(out.data()), &counted);
    out.resize(std::min(counted, out.size()));
    return out;
}

SharedBytes base64Decode(const char* text, size_t length)
{
    SharedBytes result;
    if (!text || length == 0 || length > std::numeric_limits<uint32_t>::max()) return result;
    std::shared_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[length]());
    if (!buffer) return result;
    size_t counted = length;
    base64DecodeBuffer(text, length, buffer.get(), &counted);
    result.length = static_cast<uint32_t>(std::min(counted, length));
    result.data = std::move(buffer);
    return result;
}

// "^[a-zA-Z0-9+/_-]+={0,2}" against the whole text.
bool isBase64(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && kDecode[static_cast<uint8_t>(text[i])] >= 0) ++i;
    if (i == 0) return false;
    size_t pads = 0;
    while (i < text.size() && text[i] == '=' && pads < 2) {
        ++i;
        ++pads;
    }
    return i == text.size();
}

// Stricter than isBase64 on length: "QUI" passes there but fails here, where the size must be a
// multiple of 4. '=' is accepted only at the last two positions.
bool isBase64Text(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (kDecode[static_cast<uint8_t>(text[i])] >= 0) continue;
        if (text[i] == '=' && i + 2 >= text.size()) continue;
        return false;
    }
    return true;
}

}  // namespace dvoutil
