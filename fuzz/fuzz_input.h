#pragma once

// Helpers of the fuzz targets that read their input as a script of bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzzsupport {

// A broken invariant is a finding: libFuzzer keeps the input that aborted.
inline void Check(bool condition)
{
    if (!condition) std::abort();
}

// The input taken byte by byte; past its end every byte reads 0.
struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t Next()
    {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

}  // namespace fuzzsupport
