/*
 * Encrypts and decrypts media packets with a context that is set up once and then reused. An
 * initialiser frees the old state, allocates buffers, stores a key and IV and records the mode;
 * before that, packets are refused for want of a result buffer. Both packet calls go through
 * ProcessPacket, which sizes the result buffer, passes short packets through and hands other
 * bodies to Encrypt or Decrypt, where the frame is added or removed around RunCipher. Each
 * direction has its own result and frame buffers, while key, IV and cipher workspace are shared.
 * Sizes must stay in step with their pointers, since growing, wiping and copying rely on them.
 */
#include "security/new_mult_media_encrypt.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/session_log.h"
#include "security/ext_comm_utils.h"
#include "security/ticket_common.h"

namespace {

// Leaves room for the frame and the GCM overhead inside the AES functions' int32_t lengths.
constexpr uint32_t kMaxPacket = INT32_MAX - 64;

// The longest key the GCM derivation takes with a 16-byte IV.
constexpr uint32_t kMaxGcmKeyLength = 72;

// Most significant byte first, whatever the host's byte order: 0x01020304 is appended as 01 02 03
// 04. The shift is signed so that the loop can end at -8.
void PutBe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// input || BE32 MeetingNumber || BE32 ConfId || BE32 dwSiteID: the three numbers come in the
// order ConfId, dwSiteID, MeetingNumber but are digested meeting number first.
std::vector<uint8_t> DigestInput(const uint8_t* input, uint32_t length, uint32_t ConfId,
                                 uint32_t dwSiteID, uint32_t MeetingNumber) {
    std::vector<uint8_t> out;
    // Room for the input and three 4-byte numbers, so appending does not reallocate and leave
    // behind a copy of secret input that DeriveKey could not wipe.
    out.reserve(length + 12u);
    if (input != nullptr && length != 0) out.insert(out.end(), input, input + length);
    PutBe32(out, MeetingNumber);
    PutBe32(out, ConfId);
    PutBe32(out, dwSiteID);
    return out;
}

// length must be the allocated size, since it bounds the wipe. Nulling the caller's pointer makes
// a second call harmless.
void ReleaseSecret(uint8_t*& buffer, uint32_t length) {
    if (buffer != nullptr) OPENSSL_cleanse(buffer, length);
    delete[] buffer;
    buffer = nullptr;
}

// The caller must also reset the matching capacity, as FreeBuffer and GrowBuffer do.
void Release(uint8_t*& buffer) {
    delete[] buffer;
    buffer = nullptr;
}

}  // namespace

CNewMultMediaEncrypt::~CNewMultMediaEncrypt() { FreeBuffer(); }

// The default member initialisers have already made the pointers null, so CopyFrom has nothing to
// free here.
CNewMultMediaEncrypt::CNewMultMediaEncrypt(const CNewMultMediaEncrypt& other) { CopyFrom(other); }

CNewMultMediaEncrypt& CNewMultMediaEncrypt::operator=(const CNewMultMediaEncrypt& other) {
    // On self-assignment, FreeBuffer would destroy the source before it is copied.
    if (this != &other) {
        FreeBuffer();
        CopyFrom(other);
    }
    return *this;
}

// Overwrites the pointers without releasing them, so the object must be empty beforehand.
// m_workspace is not touched, which keeps cipher contexts from being shared between objects.
void CNewMultMediaEncrypt::CopyFrom(const CNewMultMediaEncrypt& other) {
    // A buffer whose copy cannot be made stays empty, as after a failed initialisation.
    m_pDecryptBuffer = torvel::security::DuplicateBytesOrNull(other.m_pDecryptBuffer, other.m_dwDecryptBufferSize);
    m_dwDecryptBufferSize = m_pDecryptBuffer ? other.m_dwDecryptBufferSize : 0;
    m_pEncryptBuffer = torvel::security::DuplicateBytesOrNull(other.m_pEncryptBuffer, other.m_dwEncryptBufferSize);
    m_dwEncryptBufferSize = m_pEncryptBuffer ? other.m_dwEncryptBufferSize : 0;
    // If this copy fails, the null key makes CheckReady refuse packets that have a body.
    m_pEncryptkey = torvel::security::DuplicateBytesOrNull(other.m_pEncryptkey, other.m_dwKeyLength);
    m_dwKeyLength = m_pEncryptkey ? other.m_dwKeyLength : 0;
    m_bStream = other.m_bStream;
    m_lpEncryRes = torvel::security::DuplicateBytesOrNull(other.m_lpEncryRes, other.m_dwEncryResSize);
    m_dwEncryResSize = m_lpEncryRes ? other.m_dwEncryResSize : 0;
    m_lpDecrpRes = torvel::security::DuplicateBytesOrNull(other.m_lpDecrpRes, other.m_dwDecrpResSize);
    m_dwDecrpResSize = m_lpDecrpRes ? other.m_dwDecrpResSize : 0;
    m_lpIV = torvel::security::DuplicateBytesOrNull(other.m_lpIV, other.m_dwIVLength);
    m_dwIVLength = m_lpIV ? other.m_dwIVLength : 0;
    m_bGCM = other.m_bGCM;
}

// The secrets are released before their lengths are zeroed, because the wipe depends on those
// lengths. m_bStream and m_bGCM keep their values until an initialiser succeeds.
void CNewMultMediaEncrypt::FreeBuffer() {
    Release(m_pDecryptBuffer);
    Release(m_pEncryptBuffer);
    Release(m_lpEncryRes);
    Release(m_lpDecrpRes);
    ReleaseSecret(m_pEncryptkey, m_dwKeyLength);
    ReleaseSecret(m_lpIV, m_dwIVLength);
    // A capacity without its buffer would let CheckMemSize accept an empty buffer.
    m_dwDecryptBufferSize = m_dwEncryptBufferSize = m_dwEncryResSize = m_dwDecrpResSize = 0;
    m_dwKeyLength = 0;
    m_dwIVLength = 0;
}

// Expects FreeBuffer to have run, as the pointers are overwritten without being freed. A size is
// written right after its own allocation succeeds, so running out of memory halfway leaves a state
// that FreeBuffer can still clear.
int CNewMultMediaEncrypt::AllocateBuffers(int bStream, uint32_t dwBufferSize) {
    uint8_t** const frameBuffers[] = {&m_pDecryptBuffer, &m_pEncryptBuffer};
    uint32_t* const frameSizes[] = {&m_dwDecryptBufferSize, &m_dwEncryptBufferSize};
    uint8_t** const resultBuffers[] = {&m_lpEncryRes, &m_lpDecrpRes};
    uint32_t* const resultSizes[] = {&m_dwEncryResSize, &m_dwDecrpResSize};
    // A requested size of 0 becomes 1; CheckMemSize enlarges the buffers once a packet needs more.
    const uint32_t size = std::max<uint32_t>(dwBufferSize, 1);
    // The frame buffers serve CBC and GCM only.
    for (int i = 0; i < 2 && bStream == 0; ++i) {
        *frameBuffers[i] = new (std::nothrow) uint8_t[size]();
        if (*frameBuffers[i] == nullptr) {
            TV_CHECK_FAILED("CNewMultMediaEncrypt::AllocateBuffers", "lpMem");
            return CM_ERROR_OUT_OF_MEMORY;
        }
        *frameSizes[i] = size;
    }
    // Stream mode needs these too, as ProcessPacket takes a null result buffer to mean an
    // uninitialised context.
    for (int i = 0; i < 2; ++i) {
        *resultBuffers[i] = new (std::nothrow) uint8_t[size]();
        if (*resultBuffers[i] == nullptr) {
            TV_CHECK_FAILED("CNewMultMediaEncrypt::AllocateBuffers", "lpMem");
            return CM_ERROR_OUT_OF_MEMORY;
        }
        *resultSizes[i] = size;
    }
    return CM_OK;
}

// Hashes the secret input together with the three numbers and keeps the front of the digest as the
// key. m_pEncryptkey must be null on entry, as it is after FreeBuffer, or the old key would leak.
int CNewMultMediaEncrypt::DeriveKey(const uint8_t* lpInput, uint32_t dwInputLength, uint32_t ConfId,
                                    uint32_t dwSiteID, uint32_t MeetingNumber, uint16_t wKeyVersion) {
    constexpr std::string_view kMethod = "CNewMultMediaEncrypt::Initialize";
    if (wKeyVersion < 1 || wKeyVersion > 3) {
        // Without a key every packet would fail later; refuse it here instead.
        TV_LOG(3, kMethod, " invaliable key version:" << wKeyVersion);
        return CM_ERROR_INVALID_ARG;
    }
    std::vector<uint8_t> input = DigestInput(lpInput, dwInputLength, ConfId, dwSiteID, MeetingNumber);
    // Fits either hash: SHA-1 fills 20 bytes, of which version 1 uses 16, and SHA-256 fills all
    // 32.
    uint8_t digest[32];
    const bool sha1 = wKeyVersion == 1;
    const uint8_t* done = sha1 ? IExtCommUtils::SHA1(input.data(), static_cast<uint32_t>(input.size()), digest)
                               : IExtCommUtils::SHA256(input.data(), static_cast<uint32_t>(input.size()), digest);
    // Comes before the test of done, so the secret input is wiped whether or not hashing worked.
    OPENSSL_cleanse(input.data(), input.size());
    if (done == nullptr) {
        TV_LOG_THIS(3, kMethod, (sha1 ? "SHA1 Error" : "SHA256 Error"));
        return CM_ERROR_FAILURE;
    }
    const uint32_t keyLength = wKeyVersion == 3 ? 32 : 16;
    m_pEncryptkey = new (std::nothrow) uint8_t[keyLength];
    if (m_pEncryptkey == nullptr) {
        OPENSSL_cleanse(digest, sizeof(digest));
        TV_CHECK_FAILED(kMethod, "m_pEncryptkey");
        return CM_ERROR_OUT_OF_MEMORY;
    }
    std::memcpy(m_pEncryptkey, digest, keyLength);
    m_dwKeyLength = keyLength;
    OPENSSL_cleanse(digest, sizeof(digest));
    return CM_OK;
}

int CNewMultMediaEncrypt::Initialize(uint8_t keyType, const char* lpszConfigRandom,
                                     const char* /*lpszReserved*/, uint32_t ConfId,
                                     uint32_t dwSiteID, uint32_t MeetingNumber, int bStream,
                                     uint32_t dwBufferSize, const uint8_t* lpIV, int iIVLength,
                                     uint16_t wKeyVersion, bool bGCM) {
    constexpr std::string_view kMethod = "CNewMultMediaEncrypt::Initialize";
    // The old key goes before the arguments are checked, so after a failed call the context has no
    // key and refuses packets with a body.
    FreeBuffer();
    // Version 3 overrides the caller's flags before AllocateBuffers, which must know whether frame
    // buffers are needed. Version 3 with bStream 1 and bGCM false therefore runs as framed GCM.
    const bool gcm = wKeyVersion == 3 ? true : bGCM;
    const int stream = wKeyVersion == 3 ? 0 : bStream;
    int rv = AllocateBuffers(stream, dwBufferSize);
    if (rv != CM_OK) return rv;
    TV_LOG_THIS(1, kMethod,
                "IVLength = " << iIVLength << " wKeyVersion = " << wKeyVersion
                              << " bStream = " << stream << " bGCM = " << gcm);
    if (stream != 0 && gcm) {
        // A GCM packet of an unframed payload loses the payload length.
        TV_LOG_THIS(3, kMethod, "bStream with bGCM, Not Supported");
        return CM_ERROR_INVALID_ARG;
    }
    if (keyType == 0) {
        TV_LOG_THIS(3, kMethod, "MasterKey, Not Supported");
        return CM_ERROR_FAILURE;
    }
    // Types above 1 skip this block and still return CM_OK; for them no IV is stored and
    // wKeyVersion is not range checked.
    if (keyType == 1) {
        if (lpszConfigRandom == nullptr) {
            TV_CHECK_FAILED(kMethod, "lpszConfigRandom");
            return CM_ERROR_NULL_POINTER;
        }
        rv = DeriveKey(reinterpret_cast<const uint8_t*>(lpszConfigRandom),
                       static_cast<uint32_t>(std::strlen(lpszConfigRandom)), ConfId, dwSiteID,
                       MeetingNumber, wKeyVersion);
        if (rv != CM_OK) return rv;
        SetIV(lpIV, iIVLength);
    }
    // The mode is recorded after the steps that can return an error, so a failed call leaves the
    // old flags.
    m_bStream = stream;
    m_bGCM = gcm;
    return CM_OK;
}

int CNewMultMediaEncrypt::InitialEx(const uint8_t* lpRandom, uint32_t dwRandomLength,
                                    uint32_t ConfId, uint32_t dwSiteID, uint32_t MeetingNumber,
                                    int bStream, uint32_t dwBufferSize, const uint8_t* lpIV,
                                    int iIVLength, uint16_t wKeyVersion, bool bGCM) {
    constexpr std::string_view kMethod = "CNewMultMediaEncrypt::InitialEx";
    // Tested before FreeBuffer, so a call without random bytes leaves the earlier setup usable.
    // Failures further down do not.
    if (lpRandom == nullptr || dwRandomLength == 0) {
        TV_LOG_THIS(3, kMethod, "RandomNum: Null, " << dwRandomLength);
        return CM_ERROR_FAILURE;
    }
    FreeBuffer();
    const bool gcm = wKeyVersion == 3 ? true : bGCM;
    const int stream = wKeyVersion == 3 ? 0 : bStream;
    int rv = AllocateBuffers(stream, dwBufferSize);
    if (rv != CM_OK) return rv;
    TV_LOG_THIS(1, kMethod,
                "bStream = " << stream << " IVLength = " << iIVLength << " wKeyVersion = " << wKeyVersion);
    if (stream != 0 && gcm) {
        TV_LOG_THIS(3, kMethod, "bStream with bGCM, Not Supported");
        return CM_ERROR_INVALID_ARG;
    }
    // The length is explicit, so the random bytes may contain zeros, whereas Initialize measures
    // its text with strlen and stops at the first zero.
    rv = DeriveKey(lpRandom, dwRandomLength, ConfId, dwSiteID, MeetingNumber, wKeyVersion);
    if (rv != CM_OK) return rv;
    SetIV(lpIV, iIVLength);
    m_bStream = stream;
    m_bGCM = gcm;
    return CM_OK;
}

int CNewMultMediaEncrypt::InitialForE2E(const uint8_t* lpKey, uint32_t dwKeyLength, int bStream,
                                        uint32_t dwBufferSize, const uint8_t* lpIV, int iIVLength,
                                        bool bGCM) {
    constexpr std::string_view kMethod = "CNewMultMediaEncrypt::InitialForE2E";
    if (lpKey == nullptr || dwKeyLength == 0) {
        TV_LOG_THIS(3, kMethod, "Null, " << static_cast<const void*>(lpKey));
        return CM_ERROR_FAILURE;
    }
    // The argument checks precede FreeBuffer, so a refused mode or key length leaves the previous
    // setup in place.
    if (bStream != 0 && bGCM) {
        TV_LOG_THIS(3, kMethod, "bStream with bGCM, Not Supported");
        return CM_ERROR_INVALID_ARG;
    }
    // Without GCM the key goes to AES as it is and must have an AES key size. For GCM it is input
    // to a derivation, so 20 bytes are accepted there but refused for CBC and OFB.
    const bool usable = bGCM ? dwKeyLength <= kMaxGcmKeyLength
                             : (dwKeyLength == 16 || dwKeyLength == 24 || dwKeyLength == 32);
    if (!usable) {
        TV_LOG_THIS(3, kMethod, "invalid key length: " << dwKeyLength);
        return CM_ERROR_INVALID_ARG;
    }
    FreeBuffer();
    const int rv = AllocateBuffers(bStream, dwBufferSize);
    if (rv != CM_OK) return rv;
    TV_LOG_THIS(1, kMethod, "bStream = " << bStream << ", IVLength = " << iIVLength << ", bGCM = " << bGCM);
    // The context keeps its own copy, so the caller may wipe lpKey once this returns.
    m_pEncryptkey = torvel::security::DuplicateBytesOrNull(lpKey, dwKeyLength);
    if (m_pEncryptkey == nullptr) {
        TV_CHECK_FAILED(kMethod, "m_pEncryptkey");
        return CM_ERROR_OUT_OF_MEMORY;
    }
    m_dwKeyLength = dwKeyLength;
    SetIV(lpIV, iIVLength);
    m_bStream = bStream;
    m_bGCM = bGCM;
    return CM_OK;
}

// Uses no context state: the IV takes effect when the caller passes it to an initialiser.
// lpIVLength is written but not read, so providing enough room is up to the caller. Without a
// seed, the hash input is just the 12 bytes of numbers.
int CNewMultMediaEncrypt::CreateIV(const uint8_t* lpSeed, uint32_t dwSeedLength, uint32_t ConfId,
                                   uint32_t dwSiteID, uint32_t MeetingNumber, uint8_t* lpIV,
                                   uint32_t* lpIVLength) {
    constexpr std::string_view kMethod = "CNewMultMediaEncrypt::CreateIV";
    if (lpIV == nullptr || lpIVLength == nullptr) {
        TV_CHECK_FAILED(kMethod, lpIV == nullptr ? "lpIV" : "lpIVLength");
        return CM_ERROR_NULL_POINTER;
    }
    std::vector<uint8_t> input = DigestInput(lpSeed, dwSeedLength, ConfId, dwSiteID, MeetingNumber);
    uint8_t digest[32];
    if (IExtCommUtils::SHA256(input.data(), static_cast<uint32_t>(input.size()), digest) == nullptr) {
        TV_LOG(3, kMethod, "SHA256 Error");
        return CM_ERROR_FAILURE;
    }
    std::memcpy(lpIV, digest + 16, 16);
    *lpIVLength = 16;
    OPENSSL_cleanse(digest, sizeof(digest));
    return CM_OK;
}

void CNewMultMediaEncrypt::SetIV(const uint8_t* lpIV, int iIVLength) {
    // With no IV given, the current one stays, which after an initialiser's FreeBuffer means none.
    if (lpIV == nullptr || iIVLength <= 0) return;
    ReleaseSecret(m_lpIV, m_dwIVLength);
    m_dwIVLength = 0;
    m_lpIV = torvel::security::DuplicateBytesOrNull(lpIV, static_cast<uint32_t>(iIVLength));
    if (m_lpIV == nullptr) {
        TV_CHECK_FAILED("CNewMultMediaEncrypt::SetIV", "m_lpIV");
        return;
    }
    m_dwIVLength = static_cast<uint32_t>(iIVLength);
}

// Discards the old contents, so it must run before anything is written, and pointers handed out
// earlier become invalid. If allocation fails, pointer and capacity are both cleared; for a result
// buffer this makes ProcessPacket refuse packets until the context is initialised again.
int CNewMultMediaEncrypt::GrowBuffer(uint32_t dwNeeded, uint8_t*& lpMem, uint32_t& dwCapacity) {
    Release(lpMem);
    // Doubling keeps reallocations rare: from capacity 1000, a need of 1016 gives 2000 and a need
    // of 5000 gives 5000. Computing in 64 bits avoids a wrap before the cap at UINT32_MAX applies.
    const uint64_t doubled = static_cast<uint64_t>(dwCapacity) * 2;
    const uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(
        std::max<uint64_t>({doubled, dwNeeded, 1}), UINT32_MAX));
    TV_LOG_THIS(1, "CNewMultMediaEncrypt::CheckMemSize", "ReAlloc BuffSize: " << capacity);
    lpMem = new (std::nothrow) uint8_t[capacity]();
    if (lpMem == nullptr) {
        dwCapacity = 0;
        TV_CHECK_FAILED("CNewMultMediaEncrypt::CheckMemSize", "lpMem");
        return CM_ERROR_OUT_OF_MEMORY;
    }
    dwCapacity = capacity;
    return CM_OK;
}

int CNewMultMediaEncrypt::MultiMediaDataEncrypt(const uint8_t* lpData, uint32_t dwLength,
                                                uint8_t** lppOut, uint32_t* lpOutLength,
                                                uint32_t dwHeaderLength) {
    return ProcessPacket(true, lpData, dwLength, lppOut, lpOutLength, dwHeaderLength);
}

int CNewMultMediaEncrypt::MultiMediaDataDecrypt(const uint8_t* lpData, uint32_t dwLength,
                                                uint8_t** lppOut, uint32_t* lpOutLength,
                                                uint32_t dwHeaderLength) {
    return ProcessPacket(false, lpData, dwLength, lppOut, lpOutLength, dwHeaderLength);
}

int CNewMultMediaEncrypt::ProcessPacket(bool encrypt, const uint8_t* lpData, uint32_t dwLength,
                                        uint8_t** lppOut, uint32_t* lpOutLength,
                                        uint32_t dwHeaderLength) {
    const std::string_view method = encrypt ? "CNewMultMediaEncrypt::MultiMediaDataEncrypt"
                                            : "CNewMultMediaEncrypt::MultiMediaDataDecrypt";
    // References to the members, so the context sees any growth below. As the directions have
    // separate buffers, a context can decrypt its own encrypted result without overwriting the
    // input.
    uint8_t*& result = encrypt ? m_lpEncryRes : m_lpDecrpRes;
    uint32_t& capacity = encrypt ? m_dwEncryResSize : m_dwDecrpResSize;
    if (result == nullptr) {
        TV_LOG_THIS(3, method, (encrypt ? "Buff Null" : "CachBuff: Null"));
        return encrypt ? CM_ERROR_FAILURE : CM_ERROR_NULL_POINTER;
    }
    // Null data is accepted for an empty packet. The length limit keeps later sums within int32_t:
    // at most 48 bytes are added, and kMaxPacket holds back 64.
    if (lppOut == nullptr || lpOutLength == nullptr || (lpData == nullptr && dwLength != 0) ||
        dwLength > kMaxPacket) {
        TV_CHECK_FAILED(method, "lpData && lppOut && lpOutLength");
        return CM_ERROR_NULL_POINTER;
    }
    // An encrypted body is longer than its payload: the frame adds at most 16 bytes, the
    // GCM packet 28 more. A decrypted one is never longer than the packet.
    const bool clear = dwLength <= dwHeaderLength;
    // For 100 bytes with a 12-byte header, the 88-byte body is framed to 96. CBC then yields 108
    // bytes and GCM 136, against 116 and 148 reserved.
    const uint32_t needed = (encrypt && !clear) ? dwLength + 16 + (m_bGCM ? 32 : 0) : dwLength;
    // Growth frees the old buffer before lpData is read, so lpData must not point into the result
    // buffer of the same direction.
    if (CheckMemSize(needed, result, capacity) != CM_OK) {
        TV_CHECK_FAILED(method, "res == CM_OK");
        return CM_ERROR_FAILURE;
    }
    // Decided before CheckReady, so a packet without a body passes even when the context has no
    // key.
    if (clear) {
        if (dwLength != 0) std::memcpy(result, lpData, dwLength);
        *lppOut = result;
        *lpOutLength = dwLength;
        return CM_OK;
    }
    uint32_t bodyLength = 0;
    // A frame decrypts into the result right before the payload's place (its pad count
    // lands on the header's last byte, rewritten below), so the payload needs no copy.
    uint8_t* const frame = dwHeaderLength > 0 ? result + dwHeaderLength - 1 : nullptr;
    // With a 12-byte header the frame starts at result + 11, which puts the payload at byte 12.
    // Without a header there is no spare byte in front, so the null frame sends Decrypt to its
    // work buffer.
    const int rv = encrypt ? Encrypt(lpData + dwHeaderLength, dwLength - dwHeaderLength,
                                     result + dwHeaderLength, bodyLength)
                           : Decrypt(lpData + dwHeaderLength, dwLength - dwHeaderLength,
                                     result + dwHeaderLength, bodyLength, frame);
    // Inner error codes are folded into one, and the caller's output parameters stay untouched.
    if (rv != CM_OK) {
        TV_LOG_THIS(3, method, (encrypt ? "Encrypt Error" : "Decrypt Error"));
        return CM_ERROR_FAILURE;
    }
    // Must follow the cipher step, or the pad count from Decrypt would remain in the header's last
    // byte.
    std::memcpy(result, lpData, dwHeaderLength);
    *lppOut = result;
    *lpOutLength = dwHeaderLength + bodyLength;
    return CM_OK;
}

int CNewMultMediaEncrypt::CheckReady(std::string_view method, const uint8_t* lpOutData) const {
    if (lpOutData == nullptr) {
        TV_CHECK_FAILED(method, "lpOutData");
        return CM_ERROR_NULL_POINTER;
    }
    if (m_pEncryptkey == nullptr) {
        TV_CHECK_FAILED(method, "m_pEncryptkey");
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

// Passes key, IV and mode to one AES call; a null m_lpIV goes with length 0. The int32_t casts
// hold because ProcessPacket has limited the packet length.
bool CNewMultMediaEncrypt::RunCipher(std::string_view method, int32_t bEncrypt, const uint8_t* lpIn,
                                     uint32_t dwLength, uint8_t* lpOut, int32_t& iOutLength) {
    const CmResult rv = IExtAesCrypto::CryptoDataEx(
        m_workspace, lpIn, static_cast<int32_t>(dwLength), m_pEncryptkey,
        static_cast<int32_t>(m_dwKeyLength), bEncrypt, lpOut, iOutLength, m_bStream, m_lpIV,
        static_cast<int32_t>(m_dwIVLength), m_bGCM, 0);
    // The AES functions report a failed cipher core as a length of -1 too.
    if (rv != CM_OK || iOutLength < 0) {
        TV_CHECK_FAILED(method, "rv == CM_OK");
        return false;
    }
    return true;
}

int CNewMultMediaEncrypt::Encrypt(const uint8_t* lpData, uint32_t dwLength, uint8_t* lpOutData,
                                  uint32_t& dwOutLength) {
    constexpr std::string_view kMethod = "CNewMultMediaEncrypt::Encrypt";
    if (const int rv = CheckReady(kMethod, lpOutData); rv != CM_OK) return rv;
    const uint8_t* plain = lpData;
    uint32_t plainLength = dwLength;
    if (m_bStream == 0) {
        if (m_pEncryptBuffer == nullptr) {
            TV_CHECK_FAILED(kMethod, "m_pEncryptBuffer");
            return CM_ERROR_FAILURE;
        }
        // The added 1 is the pad count's own byte. For 20 bytes, 21 % 16 is 5, so pad is 11 and
        // the frame 32. For 15 bytes, 16 % 16 is 0, and the outer % 16 turns 16 into pad 0, giving
        // a frame of 16.
        const uint32_t pad = (16 - (dwLength + 1) % 16) % 16;
        plainLength = 1 + dwLength + pad;
        if (CheckMemSize(plainLength, m_pEncryptBuffer, m_dwEncryptBufferSize) != CM_OK) {
            TV_CHECK_FAILED(kMethod, "res == CM_OK");
            return CM_ERROR_FAILURE;
        }
        m_pEncryptBuffer[0] = static_cast<uint8_t>(pad);
        std::memcpy(m_pEncryptBuffer + 1, lpData, dwLength);
        // The buffer is reused, so without this the tail would carry bytes of an earlier packet.
        std::memset(m_pEncryptBuffer + 1 + dwLength, 0, pad);
        plain = m_pEncryptBuffer;
    }
    // Starting at -1 makes RunCipher's sign test fail as well when the length is not filled in.
    int32_t outLength = -1;
    if (!RunCipher(kMethod, 1, plain, plainLength, lpOutData, outLength)) return CM_ERROR_FAILURE;
    dwOutLength = static_cast<uint32_t>(outLength);
    return CM_OK;
}

int CNewMultMediaEncrypt::Decrypt(const uint8_t* lpData, uint32_t dwLength, uint8_t* lpOutData,
                                  uint32_t& dwOutLength, uint8_t* lpFrame) {
    constexpr std::string_view kMethod = "CNewMultMediaEncrypt::Decrypt";
    if (const int rv = CheckReady(kMethod, lpOutData); rv != CM_OK) return rv;
    int32_t outLength = -1;
    // A stream body has no frame, so the deciphered bytes are the payload and lpFrame is ignored.
    if (m_bStream != 0) {
        if (!RunCipher(kMethod, 0, lpData, dwLength, lpOutData, outLength)) return CM_ERROR_FAILURE;
        dwOutLength = static_cast<uint32_t>(outLength);
        return CM_OK;
    }
    if (m_pDecryptBuffer == nullptr) {
        TV_CHECK_FAILED(kMethod, "m_pDecryptBuffer");
        return CM_ERROR_FAILURE;
    }
    if (lpFrame == nullptr) {
        if (CheckMemSize(dwLength, m_pDecryptBuffer, m_dwDecryptBufferSize) != CM_OK) {
            TV_CHECK_FAILED(kMethod, "res == CM_OK");
            return CM_ERROR_FAILURE;
        }
        lpFrame = m_pDecryptBuffer;
    }
    if (!RunCipher(kMethod, 0, lpData, dwLength, lpFrame, outLength)) return CM_ERROR_FAILURE;
    // Encrypt builds frames in whole blocks, so another length cannot be one of its frames.
    if ((outLength % AES_BLOCK_SIZE) != 0) {
        TV_CHECK_FAILED(kMethod, "(iOutLength % AES_BLOCK_SIZE) == 0");
        return CM_ERROR_FAILURE;
    }
    const int32_t pad = lpFrame[0];
    if (pad >= AES_BLOCK_SIZE) {
        TV_CHECK_FAILED(kMethod, "lpFrame[0] < AES_BLOCK_SIZE");
        return CM_ERROR_FAILURE;
    }
    // At least one payload byte must remain, and the unsigned result below must not wrap. Length
    // 32 with pad 11 leaves 20 bytes; length 16 with pad 15 is refused, and so is length 0.
    if (pad + 1 >= outLength) {
        TV_CHECK_FAILED(kMethod, "(lpFrame[0] + 1) < iOutLength");
        return CM_ERROR_FAILURE;
    }
    dwOutLength = static_cast<uint32_t>(outLength - pad - 1);
    // When ProcessPacket chose the frame position, the payload is already in place; the copy
    // serves the work buffer.
    if (lpFrame + 1 != lpOutData) std::memcpy(lpOutData, lpFrame + 1, dwOutLength);
    return CM_OK;
}
