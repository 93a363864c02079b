#pragma once

// What the crypto fuzz targets share: the abort on a broken promise, a service object,
// and the outputs the service hands out, released as its contract says.

#include <cstdint>
#include <cstdlib>

#include "security/crypto.h"

namespace crypto_fuzz {

inline void Check(bool condition)
{
    if (!condition) std::abort();
}

// A new service object holding its first reference.
inline ICmCrypto* NewService()
{
    ICmCrypto* service = CreateCrypto();
    Check(service != nullptr);
    service->AddReference();
    return service;
}

struct Output {
    uint8_t* data = nullptr;
    int32_t length = 0;
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { ICmCrypto::Free(data); }
};

}  // namespace crypto_fuzz
