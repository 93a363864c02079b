#pragma once

#include <cstdint>

#include "dorn/string.h"

// Records that decoded server notices hand on to the session's sink.

// PDU 68: the two u16 values in wire order.
struct StPerfRept {
    uint16_t m_wFirst = 0;
    uint16_t m_wSecond = 0;
};

// PDU 70 as received: the u32, the six u16 values and, last, the u8 that comes first on
// the wire.
struct StRecvStatus {
    uint32_t m_dwValue = 0;
    uint16_t m_wValues[6] = {};
    uint8_t m_byValue = 0;
};

// PDU 81: the server's encryption information. Only 16 bits of the key version travel.
struct MmSessionEncryptInfoEx {
    int32_t m_nKeyVersion = 1;
    uint32_t m_dwSecondValue = 0;
    CCmString m_strRandom;
    uint32_t m_dwFourthValue = 0;
    CCmString m_strIV;
    uint32_t m_dwSixthValue = 0;
};

// PDUs 198, 199, 212, 255: the five u32 values, and the two more of version 1 (0 for
// other versions).
struct MmDownLinkNetStatusForSvc {
    uint32_t m_dwValues[5] = {};
    uint32_t m_dwV1Values[2] = {};
};

// PDU 231: the address text (NUL-terminated, owned by the decoded PDU), its length and
// the port.
struct MmSessionClientPubAddrInfo {
    const char* m_pAddr = nullptr;
    uint32_t m_dwAddrLen = 0;
    uint16_t m_wPort = 0;
};
