#pragma once

// The 16-byte trailer of raw media packets: a CRC-16 of the packet's length and first 32
// bytes, enciphered with AES-CBC, so that the server can tell a packet of this session
// from a stray or damaged one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dorn/result.h"
#include "dorn/string.h"
#include "security/aes_core.h"

class CCmMessageBlock;

namespace _NEWCS_ {

class CMmCrcModule {
public:
    static constexpr uint32_t kTrailerLength = 16;

    CMmCrcModule(uint64_t aConfId, uint32_t aUserId, uint8_t aSessionType);
    virtual ~CMmCrcModule();
    CMmCrcModule(const CMmCrcModule&) = delete;
    CMmCrcModule& operator=(const CMmCrcModule&) = delete;

    // A key of 16, 24 or 32 bytes (AES-128/192/256) and an IV of 16. Anything else leaves
    // that direction without a key: no trailer is made, or every check fails as unset.
    void SetEncryptKey(const CCmString& aKey, const CCmString& aIv);
    void SetDecryptKey(const CCmString& aKey, const CCmString& aIv);

    // Appends the trailer at the chain's end. Without an encrypt key, or when the cipher
    // fails, the packet stays as it was and goes without one.
    void GenerateCrcCipher(CCmMessageBlock& aBlock);
    // The trailer of the chain's readable bytes, for a sender that sends it after them
    // without writing into the chain. False where GenerateCrcCipher would add none.
    bool MakeTrailer(const CCmMessageBlock& aBlock, uint8_t (&aTrailer)[kTrailerLength]);
    // Checks the trailer at the chain's end and trims it: 0. Otherwise the block is left
    // whole and the result is CM_ERROR_NOT_INITIALIZED (no decrypt key),
    // CM_ERROR_INVALID_ARG (16 bytes or fewer) or CM_ERROR_FAILURE.
    CmResult VerifyCrcCipher(CCmMessageBlock& aBlock);

    // The client's own key material: 24 random bytes of key and 16 of IV (both empty
    // when the random source fails).
    static void GenerateNewKey(CCmString& aKey, CCmString& aIv);
    // Whether a key and IV have lengths the setters take.
    static bool IsKeyAccepted(const CCmString& aKey, const CCmString& aIv);

    bool IsEncryptKeySet() const { return m_encrypt.m_bKeySet != 0; }
    bool IsDecryptKeySet() const { return m_decrypt.m_bKeySet != 0; }

private:
    // One direction: the context keyed when the key is set, and the key and IV it is
    // reset to per packet (the same key only resets the IV).
    struct Direction {
        uint32_t m_bKeySet = 0;
        std::optional<torvel::security::AesCipherContext> m_aesKey;
        std::array<uint8_t, 32> m_key{};
        int32_t m_iKeyBits = 0;
        std::array<uint8_t, 16> m_iv{};
    };

    void SetKey(Direction& aDirection, bool aEncrypt, const CCmString& aKey, const CCmString& aIv);
    static void Forget(Direction& aDirection);
    // " ConfID = ..., UserID=..., SessionType=..." for the end of a log line.
    std::string IdsText() const;
    static bool Cipher(Direction& aDirection, bool aEncrypt, const uint8_t* aIn, uint8_t* aOut);

    uint64_t m_llConfId;
    uint32_t m_dwUserId;
    uint8_t m_cSessionType;
    Direction m_decrypt;
    Direction m_encrypt;
};

}  // namespace _NEWCS_
