#pragma once

#include <cstdint>

namespace _NEWCS_ {

// Writes `value` in decimal, most significant digit first and without a terminator, into
// the `size` bytes at `buffer`; returns the number of characters written. Nothing is
// written and 0 returned for a null buffer, a size below 1, or digits that do not fit.
int32_t UIntToDecimal(uint8_t* buffer, int32_t size, uint32_t value);

}  // namespace _NEWCS_
