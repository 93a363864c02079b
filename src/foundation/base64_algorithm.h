#pragma once

#include <torvel/export.h>

#include <array>
#include <cstdint>

#include "dorn/result.h"

// The framework's Base64 coder: standard alphabet, "=" padding, no line breaks. Both
// operations allocate their output with new[]; the caller releases it with
// ICmCrypto::Free (delete[]). On a failure nothing is allocated and the output is untouched.
class TORVEL_API CCmBase64Algorithm {
public:
    // The text (zero-terminated; the terminator is not counted in dwOutLen).
    static CmResult Encode(const uint8_t* lpInData, uint32_t dwInLen, uint8_t*& lpOutData, uint32_t& dwOutLen);
    // The bytes of a text whose length is a multiple of 4; characters outside the alphabet
    // and padding anywhere but the end of the last group are refused with CM_ERROR_INVALID_ARG.
    static CmResult Decode(const uint8_t* lpInData, uint32_t dwInLen, uint8_t*& lpOutData, uint32_t& dwOutLen);

private:
    static constexpr uint8_t kInvalid = 0xFF;
    static constexpr std::array<uint8_t, 256> InitDecodeTable();
};
