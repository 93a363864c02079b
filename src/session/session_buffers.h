#pragma once

// The session's owned byte and text buffers (array new, array delete).

#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/safe_memory.h"

namespace _NEWCS_ {

// Wipes what may hold a secret (ticket, random number) before it is freed.
template <class T>
void WipeAndFree(T*& buffer, uint32_t length)
{
    if (buffer && length) memset_s(buffer, length, 0, length);
    delete[] buffer;
    buffer = nullptr;
}

// A copy of `length` bytes, with a NUL after them when `terminated`; null when out of
// memory.
template <class T>
T* CopyBuffer(const void* data, uint32_t length, bool terminated)
{
    T* copy = new (std::nothrow) T[length + (terminated ? 1 : 0)]();
    if (copy && length) std::memcpy(copy, data, length);
    return copy;
}

}  // namespace _NEWCS_
