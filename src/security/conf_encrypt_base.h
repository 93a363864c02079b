#pragma once

// The key and cipher context of tickets and CB tokens: a key derived from conference
// parameters, AES (CBC or OFB) under it, MD5, HMAC-SHA256 under the HMAC key, and Base64
// with a URL-safe option. CMediaConfEncrypt (conference tickets, tokens) and
// CZOVConfEncrypt (recording tickets) differ only in their key inputs and log texts.
//
// Every result lands in a buffer the context owns; it stays valid until the next call of
// the same operation (a version-2 ticket key derivation counts as a Base64 call) or the
// context's destruction. Callers never release results. One thread at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include <torvel/export.h>

class TORVEL_API CConfEncryptBase {
public:
    // A log text of one failure, and whether the key's number (" ConfId=" ...) follows it.
    struct Text {
        const char* text;
        bool withNumber;
    };
    // What differs between the two contexts' log lines.
    struct Texts {
        const char* className;   // "CMediaConfEncrypt"
        const char* numberName;  // " ConfId=" or " dwRecordID=" (as the number's own texts spell it)
        Text md5Ingredient, md5ConfigCode, base64SharedKey, allocEncryptKey, allocHmacOutput,
            allocKeyOutput, allocHmacKey, sha256DataKey, md5DataKey;
        const char* base64Null;
        const char* base64DecodeError;
        const char* base64EncodeError;
        const char* cryptoError;
        const char* digestInput;   // " Error lpInData="
        const char* md5Length;     // " dwInLength="
        const char* hmacLength;    // " dwInLen="
        const char* md5Error;
        const char* hmacError;
    };

    virtual ~CConfEncryptBase();

    // bEncode nonzero encodes, 0 decodes. bUrlSafe 1 swaps "+/" for "-_" (the "=" padding
    // stays, so decoding still needs a multiple of 4); any other value is standard Base64.
    int Base64(const uint8_t* lpInData, uint32_t dwInLength, int bEncode, uint8_t*& lpOutData,
               uint32_t& dwOutLength, int bUrlSafe);
    // AES under the context's key: CBC without padding (encryption completes a partial block
    // with zeros; decryption needs whole blocks) or, with the stream flag, OFB. The IV is the
    // one given to SetIV when it is 16 bytes, else the default IV.
    int Encrypt(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData, uint32_t& dwOutLength);
    int Decrypt(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData, uint32_t& dwOutLength);
    // 1 to 2048 input bytes. MD5 gives 16 bytes, HMacSha256 32 (keyed with the HMAC key,
    // which only the version-2 ticket key sets).
    int MD5(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData);
    int HMacSha256(const uint8_t* lpInData, uint32_t dwInLen, uint8_t*& lpOutData, int& iOutLen);
    // Keeps a copy; a null IV or a length of 0 (or less) changes nothing.
    void SetIV(const uint8_t* lpIV, int iIVLength);

    uint8_t* GetSessionKey() const { return m_pEncryptkey; }
    uint32_t GetSessionKeyLen() const { return m_dwKeyLength; }

protected:
    explicit CConfEncryptBase(const Texts& texts);
    CConfEncryptBase(const CConfEncryptBase& other);
    CConfEncryptBase& operator=(const CConfEncryptBase& other);

    // The derivations; `number` (conference or recording id) only appears in log lines.
    int DeriveTicketKeyV1(const char* keyIngredient, const char* configCode, uint32_t number);
    int DeriveTicketKeyV2(const char* sharedKey, uint32_t number);
    // Key = MD5 (16 bytes) or SHA-256 (32 bytes) of the assembled input.
    int DeriveDataKey(const uint8_t* input, uint32_t length, bool sha256, uint32_t number);

    std::string Method(std::string_view operation) const;
    void LogError(std::string_view operation, const Text& text, uint32_t number) const;

    int m_bStream = 0;

private:
    int Crypt(bool encrypt, const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData,
              uint32_t& dwOutLength);
    int Digest(bool hmac, const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData,
               uint32_t& dwOutLength);
    // Takes a new key (and HMAC key when given), releasing the old ones.
    int StoreKey(const uint8_t* key, uint32_t keyLength, const uint8_t* hmacKey, uint32_t hmacKeyLength,
                 uint32_t number);
    void CopyFrom(const CConfEncryptBase& other);
    void ReleaseAll();

    const Texts* m_texts;
    uint8_t* m_pBase64Buffer = nullptr;
    uint32_t m_dwBase64Length = 0;
    uint8_t* m_pDecryptBuffer = nullptr;
    uint32_t m_dwDecryptLength = 0;
    uint8_t* m_pEncryptBuffer = nullptr;
    uint32_t m_dwEncryptLength = 0;
    uint8_t* m_pEncryptkey = nullptr;
    uint8_t* m_pMD5Buffer = nullptr;
    uint8_t* m_pHMACBuffer = nullptr;
    uint32_t m_dwHMACLength = 0;
    uint32_t m_dwKeyLength = 0;
    uint8_t* m_pIV = nullptr;
    uint32_t m_dwIVLength = 0;
    uint8_t* m_pHMACkey = nullptr;
    uint32_t m_dwHMACkeyLength = 0;
};
