/*
 * Converts an unsigned number to decimal text: digits are collected lowest first, then copied out
 * reversed, so 120 is gathered as 0, 2, 1.
 */
#include "foundation/decimal_text.h"

namespace _NEWCS_ {

int32_t UIntToDecimal(uint8_t* buffer, int32_t size, uint32_t value)
{
    if (!buffer || size < 1) return 0;
    uint8_t digits[10];  // a u32 has at most 10
    int32_t count = 0;
    // The body runs before the test, so that 0 yields one digit.
    do {
        digits[count++] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (count > size) return 0;
    for (int32_t i = 0; i < count; ++i) buffer[i] = digits[count - 1 - i];
    return count;
}

}  // namespace _NEWCS_
