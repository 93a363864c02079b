#pragma once

// SHA-1 and SHA-256 into a buffer the caller supplies.

#include <cstdint>

#include <torvel/export.h>

class TORVEL_API IExtCommUtils {
public:
    IExtCommUtils& operator=(const IExtCommUtils&) { return *this; }
    IExtCommUtils& operator=(IExtCommUtils&&) { return *this; }

    // Write 20 (SHA1) or 32 (SHA256) bytes to lpOut and return it; null when lpData or
    // lpOut is null, dwLength is 0, or the digest fails (lpOut is then untouched).
    static uint8_t* SHA1(const uint8_t* lpData, uint32_t dwLength, uint8_t* lpOut);
    static uint8_t* SHA256(const uint8_t* lpData, uint32_t dwLength, uint8_t* lpOut);
};
