#pragma once

// Records that travel between a session and its host: what the sink hears, and the
// arguments of the session operations that take a record.

#include <cstdint>

#include "dorn/string.h"

// The MCC address that the session's locating request uses, and its port. The text
// belongs to the caller and is valid only during the call; the length counts no
// terminator.
struct MmMCCInfo {
    char* m_pszAddr = nullptr;
    uint32_t m_dwAddrLen = 0;
    uint16_t m_wPort = 0;
};

// The MCS address and port taken from the MCC answer; valid only during the call.
struct MmMCSInfo {
    char* m_pszAddr = nullptr;
    uint32_t m_dwAddrLen = 0;
    uint16_t m_wPort = 0;
};

// Performance report: the two u16 values in wire order.
struct StPerfRept {
    uint16_t m_wFirst = 0;
    uint16_t m_wSecond = 0;
};

// Receive status for bandwidth adjustment: the u32, the six u16 values and, last, the u8
// that comes first on the wire.
struct StRecvStatus {
    uint32_t m_dwValue = 0;
    uint16_t m_wValues[6] = {};
    uint8_t m_byValue = 0;
};

// The server's encryption information. Only 16 bits of the key version travel.
struct MmSessionEncryptInfoEx {
    int32_t m_nKeyVersion = 1;
    uint32_t m_dwSecondValue = 0;
    CCmString m_strRandom;
    uint32_t m_dwFourthValue = 0;
    CCmString m_strIV;
    uint32_t m_dwSixthValue = 0;
};

// Downlink report: the five u32 values, and the two more of version 1 (0 for other
// versions).
struct MmDownLinkNetStatusForSvc {
    uint32_t m_dwValues[5] = {};
    uint32_t m_dwV1Values[2] = {};
};

// The client's public address as the server saw it: the text (NUL-terminated, owned by
// the caller), its length and the port.
struct MmSessionClientPubAddrInfo {
    const char* m_pAddr = nullptr;
    uint32_t m_dwAddrLen = 0;
    uint16_t m_wPort = 0;
};

// Uplink feedback. The library only passes it on and never looks inside.
struct UpLinkNetFeedBackInfo {
    uint32_t m_dwValues[4] = {};
};

// A rebuilt or replaced data connection: peer port, a word that is always 0, and the peer
// address as display text.
struct MmStConnInfo {
    uint16_t m_wPort = 0;
    uint32_t m_dwReserved = 0;
    CCmString m_strAddr;
};

// The argument of SetQosParam; the session keeps the default body and never reads it.
struct MmQosControlPara {
    uint32_t m_dwValues[4] = {};
};

// The argument of RebuildDataTpt, passed by value. Only the low byte of the flow type is
// compared (the whole word is logged); protocol change 1 changes the protocol.
struct MmRebuildRequest {
    uint32_t m_dwUserId = 0;
    uint32_t m_dwFlowType = 0;
    uint32_t m_dwChangeProtocol = 0;
    uint32_t m_dwReserved = 0;
};
static_assert(sizeof(MmRebuildRequest) == 16, "hosts pass the rebuild record as 16 bytes");
