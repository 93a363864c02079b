#pragma once

#include <cstdint>

#include "dorn/dorn_export.h"
#include "dorn/result.h"

class CCmMessageBlock;

// CRC-16/XMODEM: polynomial 0x1021, no reflection, no final xor. Both update `crc` in
// place from the caller's start value ("123456789" from 0 gives 0x31C3).
DORN_API void CalcCRC16(uint16_t& crc, const void* data, uint32_t length);

// The same over the first `length` readable bytes of a chain, which is not moved. A
// chain shorter than `length` leaves `crc` alone and gives CM_ERROR_PARTIAL_DATA.
DORN_API CmResult CalcCRC16_m(uint16_t& crc, const CCmMessageBlock& block, uint32_t length);
