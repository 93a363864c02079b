/*
 * Computes a CRC-16 over a packet's length and leading bytes, enciphers it as one AES block for
 * the packet's end, and on arrival deciphers and compares it. Each direction has its own key
 * record, so one can be keyed without the other, while both go through PacketCrc and Cipher and so
 * follow the same rules. A key has to be set first: SetKey raises the flag that MakeTrailer and
 * VerifyCrcCipher test only after a trial block has passed. There is no lock here, so callers must
 * serialize their use of one object.
 */
#include "transport/crc_module.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "dorn/crc16.h"
#include "dorn/message_block.h"
#include "foundation/safe_memory.h"
#include "foundation/session_log.h"

namespace _NEWCS_ {

namespace {

constexpr uint32_t kCrcCoveredBytes = 32;
constexpr size_t kIvLength = 16;
constexpr int kNewKeyLength = 24;

// The trailer's CRC: the low 16 bits of the length, low byte first, then at most the
// first 32 bytes of the packet. Fails only when those bytes cannot be read.
bool PacketCrc(const CCmMessageBlock& aBlock, uint32_t aLength, uint16_t& aCrc)
{
    // The byte order is fixed by hand, so that both ends agree whatever their hardware: length 300
    // (0x012C) is fed in as 0x2C, 0x01.
    const uint8_t lengthBytes[2] = {uint8_t(aLength & 0xFF), uint8_t((aLength >> 8) & 0xFF)};
    uint16_t crc = 0;
    CalcCRC16(crc, lengthBytes, sizeof(lengthBytes));
    // The smaller of the two lengths lets a short packet be covered whole. During a check aLength
    // leaves the trailer out, so a 20-byte packet in a 36-byte chain is read for 20 bytes and its
    // trailer is not counted.
    if (CalcCRC16_m(crc, aBlock, std::min(aLength, kCrcCoveredBytes)) != CM_OK) return false;
    aCrc = crc;
    return true;
}

CCmMessageBlock* LastBlock(CCmMessageBlock& aChain)
{
    CCmMessageBlock* last = &aChain;
    while (last->GetNext() != nullptr) last = last->GetNext();
    return last;
}

// Writing in place is only worth it into bytes nobody else holds: a shared or borrowed
// data block would first be copied whole (or the caller's memory written).
bool CanTakeTrailer(const CCmMessageBlock& aBlock)
{
    const CCmDataBlock* data = aBlock.GetDataBlock();
    return aBlock.GetTopLevelSpace() >= CMmCrcModule::kTrailerLength &&
           !(aBlock.GetFlag() & CCmMessageBlock::WRITE_LOCKED) && data != nullptr && !data->IsBorrowed() &&
           data->GetReference() == 1;
}

// Takes the last `aCount` readable bytes off a chain of `aLength` readable bytes, which
// may lie in several blocks. All or nothing: a locked block fails before any move.
bool TrimChainEnd(CCmMessageBlock& aChain, uint32_t aLength, uint32_t aCount)
{
    // Needs aCount <= aLength, or the unsigned subtraction wraps; VerifyCrcCipher ensures it by
    // refusing short packets first.
    const uint32_t keep = aLength - aCount;
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t offset = 0;
        for (CCmMessageBlock* mb = &aChain; mb != nullptr; mb = mb->GetNext()) {
            const uint32_t length = mb->GetTopLevelLength();
            const uint32_t end = offset + length;
            // Example: blocks of 10 and 12 bytes with 16 to remove give keep = 6. The first block
            // loses 10 - 6 = 4 bytes and the second, which starts beyond keep, loses all 12.
            const uint32_t cut = end > keep ? end - std::max(offset, keep) : 0;
            offset = end;
            if (cut == 0) continue;
            if (pass == 0 && (mb->GetFlag() & CCmMessageBlock::WRITE_LOCKED)) return false;
            if (pass == 1 && mb->RetreatTopLevelWritePtr(cut) != CM_OK) return false;
        }
    }
    return true;
}

}  // namespace

CMmCrcModule::CMmCrcModule(uint64_t aConfId, uint32_t aUserId, uint8_t aSessionType)
    : m_llConfId(aConfId), m_dwUserId(aUserId), m_cSessionType(aSessionType)
{
    TV_LOG(1, "CMmCrcModule::CMmCrcModule",
           "ConfID=" << aConfId << ", UserID=" << aUserId << ", SessionType=" << unsigned(aSessionType)
                     << ", bFIPSMode=" << EVP_default_properties_is_fips_enabled(nullptr));
}

std::string CMmCrcModule::IdsText() const
{
    std::ostringstream text;
    text << " ConfID = " << m_llConfId << ", UserID=" << m_dwUserId
         << ", SessionType=" << unsigned(m_cSessionType);
    return text.str();
}

CMmCrcModule::~CMmCrcModule()
{
    // The key bytes are wiped by hand, because destroying the arrays would leave them in memory.
    Forget(m_decrypt);
    Forget(m_encrypt);
}

bool CMmCrcModule::IsKeyAccepted(const CCmString& aKey, const CCmString& aIv)
{
    const size_t key = aKey.size();
    return (key == 16 || key == 24 || key == 32) && aIv.size() == kIvLength;
}

void CMmCrcModule::Forget(Direction& aDirection)
{
    // Brings the direction back to its unkeyed state. memset_s is needed because a compiler may
    // drop a plain memset of memory that is not read again.
    aDirection.m_bKeySet = 0;
    aDirection.m_iKeyBits = 0;
    aDirection.m_aesKey.reset();  // wipes the schedule
    memset_s(aDirection.m_key.data(), aDirection.m_key.size(), 0, aDirection.m_key.size());
    memset_s(aDirection.m_iv.data(), aDirection.m_iv.size(), 0, aDirection.m_iv.size());
}

void CMmCrcModule::SetKey(Direction& aDirection, bool aEncrypt, const CCmString& aKey, const CCmString& aIv)
{
    const char* method = aEncrypt ? "CMmCrcModule::SetEncryptKey" : "CMmCrcModule::SetDecryptKey";
    // Lengths only: the key and IV are secrets.
    TV_LOG(1, method, "strKey.length()=" << aKey.size() << ", strIv.length()=" << aIv.size() << IdsText());
    // The old key goes before the new one is judged, so a refused key leaves the direction unkeyed
    // instead of running on with the previous one.
    Forget(aDirection);
    if (!IsKeyAccepted(aKey, aIv)) {
        TV_LOG(2, method,
               "key length must be 16, 24 or 32 and IV length 16, refused: strKey.length()="
                   << aKey.size() << ", strIv.length()=" << aIv.size());
        return;
    }
    // Forget has zeroed the array, so a 16- or 24-byte key is followed by zeros. m_iKeyBits tells
    // how much of it counts: 24 bytes give 192.
    std::memcpy(aDirection.m_key.data(), aKey.data(), aKey.size());
    std::memcpy(aDirection.m_iv.data(), aIv.data(), kIvLength);
    aDirection.m_iKeyBits = int32_t(aKey.size() * 8);
    // Cipher dereferences the optional without a test, so the context must exist before the trial
    // call below.
    aDirection.m_aesKey.emplace();
    // One block now builds the schedule, so that no packet pays for it.
    const uint8_t zero[kTrailerLength] = {};
    uint8_t out[kTrailerLength];
    if (!Cipher(aDirection, aEncrypt, zero, out)) {
        TV_LOG(3, method, "cipher set-up failed" << IdsText());
        Forget(aDirection);
        return;
    }
    // Raised last, so that a direction whose set-up failed is not taken for a usable one.
    aDirection.m_bKeySet = 1;
}

bool CMmCrcModule::Cipher(Direction& aDirection, bool aEncrypt, const uint8_t* aIn, uint8_t* aOut)
{
    // Key and IV are passed with each call, so every packet starts from the same IV and does not
    // depend on the one before. A trailer can therefore be checked after packets were lost or came
    // out of order.
    auto& context = *aDirection.m_aesKey;
    const uint8_t* key = aDirection.m_key.data();
    const uint8_t* iv = aDirection.m_iv.data();
    const int32_t bits = aDirection.m_iKeyBits;
    const int32_t done = aEncrypt
                             ? context.Encrypt(aIn, kTrailerLength, aOut, key, iv, bits, false, true, false)
                             : context.Decrypt(aIn, kTrailerLength, aOut, key, iv, bits, false, true, false);
    return done == int32_t(kTrailerLength);
}

void CMmCrcModule::SetEncryptKey(const CCmString& aKey, const CCmString& aIv)
{
    SetKey(m_encrypt, true, aKey, aIv);
}

void CMmCrcModule::SetDecryptKey(const CCmString& aKey, const CCmString& aIv)
{
    SetKey(m_decrypt, false, aKey, aIv);
}

bool CMmCrcModule::MakeTrailer(const CCmMessageBlock& aBlock, uint8_t (&aTrailer)[kTrailerLength])
{
    if (!m_encrypt.m_bKeySet) {
        TV_LOG(1, "CMmCrcModule::GenerateCrcCipher", "encrypt key not set" << IdsText());
        return false;
    }
    uint16_t crc = 0;
    // The CRC is taken over the chain as it stands, so this has to run before a stream prefix or
    // anything else is added.
    if (!PacketCrc(aBlock, aBlock.GetChainedLength(), crc)) return false;
    // CRC 0x1234 is laid out as 0x34, 0x12 and 14 zero bytes, filling exactly one cipher block.
    const uint8_t plain[kTrailerLength] = {uint8_t(crc & 0xFF), uint8_t(crc >> 8)};
    return Cipher(m_encrypt, true, plain, aTrailer);
}

void CMmCrcModule::GenerateCrcCipher(CCmMessageBlock& aBlock)
{
    uint8_t trailer[kTrailerLength];
    if (!MakeTrailer(aBlock, trailer)) return;

    CCmMessageBlock* last = LastBlock(aBlock);
    if (CanTakeTrailer(*last) && last->Write(trailer, kTrailerLength) == CM_OK) return;
    auto* own = new (std::nothrow)
        CCmMessageBlock(kTrailerLength, reinterpret_cast<const char*>(trailer), 0, kTrailerLength);
    if (own == nullptr) return;
    // A constructor returns no result, so its success is judged by the length. A short block is
    // deleted, since a partial trailer would make the receiver's check fail.
    if (own->GetTopLevelLength() != kTrailerLength) {
        delete own;
        return;
    }
    last->Append(own);
}

CmResult CMmCrcModule::VerifyCrcCipher(CCmMessageBlock& aBlock)
{
    static constexpr const char* kMethod = "CMmCrcModule::VerifyCrcCipher";
    if (!m_decrypt.m_bKeySet) {
        TV_LOG(1, kMethod, "decrypt key not set" << IdsText());
        return CM_ERROR_NOT_INITIALIZED;
    }
    const uint32_t total = aBlock.GetChainedLength();
    // A chain of exactly 16 bytes would be all trailer with no packet before it. The test also
    // keeps the subtractions below from wrapping.
    if (total <= kTrailerLength) {
        TV_LOG(1, kMethod, "data length error, len =" << total << IdsText());
        return CM_ERROR_INVALID_ARG;
    }
    uint8_t cipher[kTrailerLength];
    // Peek copies the trailer even when it spans blocks and consumes nothing, so the chain is
    // still whole for the CRC below.
    const CmResult peeked = aBlock.Peek(cipher, kTrailerLength, total - kTrailerLength);
    if (peeked != CM_OK) {
        TV_LOG(1, kMethod, "peak CipherCRC error, ret =" << peeked << IdsText());
        return CM_ERROR_FAILURE;
    }
    uint8_t plain[kTrailerLength];
    if (!Cipher(m_decrypt, false, cipher, plain)) return CM_ERROR_FAILURE;
    // The 14 bytes after the CRC are not part of the check.
    const uint16_t received = uint16_t(plain[0] | plain[1] << 8);
    const uint32_t length = total - kTrailerLength;
    uint16_t computed = 0;
    if (!PacketCrc(aBlock, length, computed)) return CM_ERROR_FAILURE;
    if (received != computed) {
        TV_LOG(3, kMethod,
               "failed crc in PDU is " << received << ", calculate is " << computed
                                       << ", dwDataLen=" << length << IdsText());
        return CM_ERROR_FAILURE;
    }
    // Trimming waits until the CRC has matched, which lets a caller still see the complete packet
    // after a failed check.
    if (!TrimChainEnd(aBlock, total, kTrailerLength)) {
        TV_LOG(3, kMethod, "trim CipherCRC error, dwDataLen=" << length << IdsText());
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

void CMmCrcModule::GenerateNewKey(CCmString& aKey, CCmString& aIv)
{
    // One draw serves both values: bytes 0 to 23 become the key and 24 to 39 the IV.
    uint8_t bytes[kNewKeyLength + kIvLength];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        TV_LOG(3, "CMmCrcModule::GenerateNewKey", "RAND_bytes failed");
        // Cleared so that the caller does not go on with older contents; IsKeyAccepted refuses
        // empty strings.
        aKey.clear();
        aIv.clear();
        return;
    }
    aKey.assign(reinterpret_cast<const char*>(bytes), kNewKeyLength);
    aIv.assign(reinterpret_cast<const char*>(bytes) + kNewKeyLength, kIvLength);
    memset_s(bytes, sizeof(bytes), 0, sizeof(bytes));
}

}  // namespace _NEWCS_
