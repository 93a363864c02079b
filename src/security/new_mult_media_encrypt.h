#pragma once

// Encryption of media packets: a header of a given length stays clear and the rest is
// enciphered with an AES key derived from the conference's numbers (or given by the host
// for end-to-end encryption), in CBC, OFB or GCM mode. In CBC and GCM mode the payload is
// first framed to a multiple of 16 bytes: a pad count p (u8), the payload, p zero bytes.
//
// A context owns its work and result buffers, its key and IV, and its cipher contexts, and
// reuses them for every packet: in the steady state a packet allocates nothing. One thread
// at a time.

#include <cstdint>
#include <string_view>

#include <torvel/export.h>

#include "security/ext_aes_crypto.h"

class TORVEL_API CNewMultMediaEncrypt {
public:
    CNewMultMediaEncrypt() = default;
    virtual ~CNewMultMediaEncrypt();
    // Copies duplicate every buffer; the copy gets cipher contexts of its own.
    CNewMultMediaEncrypt(const CNewMultMediaEncrypt& other);
    CNewMultMediaEncrypt& operator=(const CNewMultMediaEncrypt& other);

    // Key type 1 derives the key from the configuration text and the three numbers:
    // wKeyVersion 1 = SHA-1, first 16 bytes; 2 = SHA-256, first 16 bytes; 3 = SHA-256, all
    // 32 bytes with GCM forced on and stream mode off. Key type 0 is refused; key type 2 or
    // more keeps no key. An unknown key version, and stream mode together with GCM (which
    // would lose the payload length), are refused. dwBufferSize sizes the buffers.
    int Initialize(uint8_t keyType, const char* lpszConfigRandom, const char* lpszReserved,
                   uint32_t ConfId, uint32_t dwSiteID, uint32_t MeetingNumber, int bStream,
                   uint32_t dwBufferSize, const uint8_t* lpIV, int iIVLength, uint16_t wKeyVersion,
                   bool bGCM);
    // As Initialize with key type 1 and the caller's random bytes in place of the text.
    int InitialEx(const uint8_t* lpRandom, uint32_t dwRandomLength, uint32_t ConfId,
                  uint32_t dwSiteID, uint32_t MeetingNumber, int bStream, uint32_t dwBufferSize,
                  const uint8_t* lpIV, int iIVLength, uint16_t wKeyVersion, bool bGCM);
    // The host's key, used as given: 16, 24 or 32 bytes, or up to 72 bytes for GCM (whose
    // packet keys are derived from it).
    int InitialForE2E(const uint8_t* lpKey, uint32_t dwKeyLength, int bStream, uint32_t dwBufferSize,
                      const uint8_t* lpIV, int iIVLength, bool bGCM);

    // The 16-byte IV: bytes 16-31 of SHA-256(seed || BE32 MeetingNumber || BE32 ConfId ||
    // BE32 dwSiteID); the seed is optional. lpIV must hold 16 bytes.
    static int CreateIV(const uint8_t* lpSeed, uint32_t dwSeedLength, uint32_t ConfId,
                        uint32_t dwSiteID, uint32_t MeetingNumber, uint8_t* lpIV,
                        uint32_t* lpIVLength);

    // *lppOut points into the context's own result buffer, valid until the next call of the
    // same operation, the next initialisation or the destruction; never released by the
    // caller. A packet not longer than the header passes clear.
    int MultiMediaDataEncrypt(const uint8_t* lpData, uint32_t dwLength, uint8_t** lppOut,
                              uint32_t* lpOutLength, uint32_t dwHeaderLength);
    int MultiMediaDataDecrypt(const uint8_t* lpData, uint32_t dwLength, uint8_t** lppOut,
                              uint32_t* lpOutLength, uint32_t dwHeaderLength);

private:
    // The two packet operations, which differ only in direction and in their result buffer.
    int ProcessPacket(bool encrypt, const uint8_t* lpData, uint32_t dwLength, uint8_t** lppOut,
                      uint32_t* lpOutLength, uint32_t dwHeaderLength);
    int CheckReady(std::string_view method, const uint8_t* lpOutData) const;
    // The AES function of the context's mode over one body; false after its failed-check line.
    bool RunCipher(std::string_view method, int32_t bEncrypt, const uint8_t* lpIn, uint32_t dwLength,
                   uint8_t* lpOut, int32_t& iOutLength);
    int Encrypt(const uint8_t* lpData, uint32_t dwLength, uint8_t* lpOutData, uint32_t& dwOutLength);
    // lpFrame: where the frame may be decrypted (room for the body's length), or null for
    // the work buffer.
    int Decrypt(const uint8_t* lpData, uint32_t dwLength, uint8_t* lpOutData, uint32_t& dwOutLength,
                uint8_t* lpFrame);
    int CheckMemSize(uint32_t dwNeeded, uint8_t*& lpMem, uint32_t& dwCapacity) {
        return (lpMem != nullptr && dwCapacity >= dwNeeded) ? 0 : GrowBuffer(dwNeeded, lpMem, dwCapacity);
    }
    int GrowBuffer(uint32_t dwNeeded, uint8_t*& lpMem, uint32_t& dwCapacity);
    void FreeBuffer();
    void SetIV(const uint8_t* lpIV, int iIVLength);
    // Steps shared by the three initialisations.
    int AllocateBuffers(int bStream, uint32_t dwBufferSize);
    int DeriveKey(const uint8_t* lpInput, uint32_t dwInputLength, uint32_t ConfId, uint32_t dwSiteID,
                  uint32_t MeetingNumber, uint16_t wKeyVersion);
    void CopyFrom(const CNewMultMediaEncrypt& other);

    uint8_t* m_pDecryptBuffer = nullptr;
    uint32_t m_dwDecryptBufferSize = 0;
    uint8_t* m_pEncryptBuffer = nullptr;
    uint32_t m_dwEncryptBufferSize = 0;
    uint8_t* m_pEncryptkey = nullptr;
    uint32_t m_dwKeyLength = 0;
    int m_bStream = 0;
    uint8_t* m_lpEncryRes = nullptr;
    uint32_t m_dwEncryResSize = 0;
    uint8_t* m_lpDecrpRes = nullptr;
    uint32_t m_dwDecrpResSize = 0;
    uint8_t* m_lpIV = nullptr;
    uint32_t m_dwIVLength = 0;
    bool m_bGCM = false;
    torvel::security::AesWorkspace m_workspace;
};
