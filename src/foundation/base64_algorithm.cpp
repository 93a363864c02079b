/*
 * Converts bytes to padded Base64 text and back, in groups of three bytes and four characters.
 * Both directions check their input first, then obtain a zero-filled buffer from a common helper
 * and fill it. The output arguments are set only on success, and the caller then owns the buffer.
 * One spare zero byte follows the result and is not counted in its length.
 */
#include "foundation/base64_algorithm.h"

#include <new>

#include "foundation/safe_memory.h"
#include "foundation/session_log.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A zero-filled output for the caller (released with delete[] through ICmCrypto::Free).
uint8_t* AllocateOutput(size_t size, const char* method)
{
    auto* out = new (std::nothrow) uint8_t[size];
    if (!out) {
        TV_CHECK_FAILED(method, "lpOutData");
        return nullptr;
    }
    memset_s(out, size, 0, size);
    return out;
}
}  // namespace

// Inverts the alphabet into a lookup by byte, with values 0 to 63. Everything else, "=" included,
// stays kInvalid, so Decode has to treat padding separately.
constexpr std::array<uint8_t, 256> CCmBase64Algorithm::InitDecodeTable()
{
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    uint8_t code = 0;
    for (const char* c = kAlphabet; *c; ++c) table[static_cast<uint8_t>(*c)] = code++;
    return table;
}

CmResult CCmBase64Algorithm::Encode(const uint8_t* lpInData, uint32_t dwInLen, uint8_t*& lpOutData, uint32_t& dwOutLen)
{
    if (!lpInData && dwInLen != 0) {
        TV_CHECK_FAILED("CCmBase64Algorithm::Encode", "lpInData");
        return CM_ERROR_NULL_POINTER;
    }
    const size_t groups = size_t(dwInLen) / 3;
    // Every started group of three bytes takes four characters: 4 bytes give 8.
    const size_t textLength = (groups + (dwInLen % 3 ? 1 : 0)) * 4;
    // The text's length must fit the 32-bit output length.
    if (textLength > UINT32_MAX) {
        TV_LOG(3, "CCmBase64Algorithm::Encode", " input data too long, dwInLen=" << dwInLen);
        return CM_ERROR_INVALID_ARG;
    }
    // Always leaves room for a padded last group and the zero, even if the input divides evenly.
    const size_t size = groups * 4 + 4 + 1;
    uint8_t* out = AllocateOutput(size, "CCmBase64Algorithm::Encode");
    if (!out) return CM_ERROR_OUT_OF_MEMORY;
    uint8_t* w = out;
    const uint8_t* r = lpInData;
    for (size_t g = 0; g < groups; ++g, r += 3) {
        *w++ = kAlphabet[r[0] >> 2];
        *w++ = kAlphabet[(r[0] & 3) << 4 | r[1] >> 4];
        *w++ = kAlphabet[(r[1] & 15) << 2 | r[2] >> 6];
        *w++ = kAlphabet[r[2] & 63];
    }
    // One or two bytes are left over. Their missing bits count as zero and "=" fills the group:
    // "M" gives "TQ==" and "Ma" gives "TWE=".
    switch (dwInLen % 3) {
    case 1:
        *w++ = kAlphabet[r[0] >> 2];
        *w++ = kAlphabet[(r[0] & 3) << 4];
        *w++ = '=';
        *w++ = '=';
        break;
    case 2:
        *w++ = kAlphabet[r[0] >> 2];
        *w++ = kAlphabet[(r[0] & 3) << 4 | r[1] >> 4];
        *w++ = kAlphabet[(r[1] & 15) << 2];
        *w++ = '=';
        break;
    default:
        break;
    }
    lpOutData = out;
    dwOutLen = static_cast<uint32_t>(w - out);
    return CM_OK;
}

CmResult CCmBase64Algorithm::Decode(const uint8_t* lpInData, uint32_t dwInLen, uint8_t*& lpOutData, uint32_t& dwOutLen)
{
    static constexpr std::array<uint8_t, 256> kTable = InitDecodeTable();
    if (dwInLen % 4 != 0) {
        TV_LOG(3, "CCmBase64Algorithm::Decode", " input data length should be multiple of 4, dwInLen=" << dwInLen);
        return CM_ERROR_INVALID_ARG;
    }
    // A null input of length zero passes and yields an empty result with a buffer of its own.
    if (!lpInData && dwInLen != 0) {
        TV_CHECK_FAILED("CCmBase64Algorithm::Decode", "lpInData");
        return CM_ERROR_NULL_POINTER;
    }
    // Check every character first, so that a refused text allocates nothing: only the
    // last group may end in "=" or "==".
    for (size_t i = 0; i < dwInLen; ++i) {
        const uint8_t c = lpInData[i];
        if (kTable[c] != kInvalid) continue;
        const size_t fromEnd = dwInLen - i;
        // A "=" in the second-to-last place counts as padding only if another one follows, so
        // "QQ=A" is refused.
        const bool padding = c == '=' && (fromEnd == 1 || (fromEnd == 2 && lpInData[dwInLen - 1] == '='));
        if (!padding) {
            TV_LOG(3, "CCmBase64Algorithm::Decode", " input data is not Base64 at " << i << ", dwInLen=" << dwInLen);
            return CM_ERROR_INVALID_ARG;
        }
    }
    const size_t size = size_t(dwInLen) / 4 * 3 + 1;
    uint8_t* out = AllocateOutput(size, "CCmBase64Algorithm::Decode");
    if (!out) return CM_ERROR_OUT_OF_MEMORY;
    uint8_t* w = out;
    for (size_t i = 0; i < dwInLen; i += 4) {
        const uint8_t* g = lpInData + i;
        const uint8_t t0 = kTable[g[0]], t1 = kTable[g[1]];
        // Padding has no valid table entry, so it is read as zero bits.
        const uint8_t t2 = g[2] == '=' ? 0 : kTable[g[2]], t3 = g[3] == '=' ? 0 : kTable[g[3]];
        *w++ = static_cast<uint8_t>(t0 << 2 | t1 >> 4);
        // Padding ends the output early: "TWE=" yields 0x4D and 0x61 and stops before a third
        // byte. The check above allows it only in the last group, so leaving the loop loses no
        // data.
        if (g[2] == '=') break;
        *w++ = static_cast<uint8_t>(t1 << 4 | t2 >> 2);
        if (g[3] == '=') break;
        *w++ = static_cast<uint8_t>(t2 << 6 | t3);
    }
    lpOutData = out;
    dwOutLen = static_cast<uint32_t>(w - out);
    return CM_OK;
}
