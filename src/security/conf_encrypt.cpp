/*
 * Selects and feeds the key derivation for two kinds of encryptor, one keyed by conference and one
 * by recording. In both Initialize methods keyType 0 derives a ticket key and keyType 1 a data
 * key, with wKeyVersion choosing the variant. For a data key, DataKeyInput joins the configuration
 * text and the ids in a KeyInputBlock, whose bytes go to DeriveDataKey and are wiped when the
 * block leaves scope. The two text tables give the shared base class its log wording for each
 * kind.
 */
#include "security/conf_encrypt.h"

#include <openssl/crypto.h>

#include <cstring>

#include "dorn/byte_stream.h"
#include "dorn/message_block.h"
#include "dorn/result.h"
#include "foundation/session_log.h"

namespace {

// The entries are matched to the fields of Texts by position, so a text added or moved here needs
// the same change in kZovTexts. In the paired entries, the flag is true where the text ends in an
// id label.
const CConfEncryptBase::Texts kMediaTexts = {
    "CMediaConfEncrypt",
    " ConfId=",
    {" Error to MD5 hardcode for mast key ConfId=", true},
    {" Error to MD5 config code for mast key ConfId=", true},
    {"Error to Base64 decode for mast key ConfId=", true},
    {" Error to allocate m_pEncryptkey ConfId=", true},
    {" Error to allocate pHMACkey ConfId=", true},
    {" Error to allocate encryptkey ConfId=", true},
    {" Error to allocate m_pHMACkey ConfId=", true},
    {" Error SHA256 private KEY ConfId=", true},
    {" Error MD5 private KEY ConfId=", true},
    "lpInData is NULL",
    " ICmCrypto::Base64 Decode return Error ",
    " ICmCrypto::Base64 return Error ",
    " m_pCrypto->CryptoDataEx return Error=",
    " Error lpInData=",
    " dwInLength=",
    " dwInLen=",
    " Error to MD5 ",
    " Error to HMacSha256 ",
};

// Three of the paired entries have no id label and carry false, unlike their counterparts in
// kMediaTexts.
const CConfEncryptBase::Texts kZovTexts = {
    "CZOVConfEncrypt",
    " dwRecordID=",
    {"Error to MD5 hardcode for mast key", false},
    {"Error to MD5 config code for mast key", false},
    {"Error to Base64 decode for mast key dwRecordID=", true},
    {" Error to allocate m_pEncryptkey dwRecordID=", true},
    {" Error to allocate pHMACkey dwRecordID=", true},
    {" Error to allocate encryptkey dwRecordID=", true},
    {" Error to allocate m_pHMACkey dwRecordID=", true},
    {" Error SHA256 private KEY dwRecordID=", true},
    {"Error MD5 private KEY", false},
    "lpInData is NULL ",
    "ICmCrypto::Base64 Decode return Error ",
    "ICmCrypto::Base64 return Error ",
    "m_pCrypto->CryptoDataEx return Error ",
    "Error , lpInData",
    " dwInLength ",
    " dwInLen ",
    "Error to MD5 ",
    "Error to HMacSha256 ",
};

// text || the numbers, each big-endian, assembled through the byte stream.
// Wipes the assembled key input when it goes.
struct KeyInputBlock {
    explicit KeyInputBlock(uint32_t size) : block(size) {}
    // Being a destructor, it also wipes on the early return taken when DataKeyInput fails.
    ~KeyInputBlock()
    {
        if (char* bytes = block.GetTopLevelReadPtr()) OPENSSL_cleanse(bytes, block.GetTopLevelLength());
    }
    CCmMessageBlock block;
};

// The text goes in without its terminating zero or a length, and the numbers follow in argument
// order. "ab" with 1 and 2 gives 61 62 00 00 00 01 00 00 00 02, ten bytes. The caller must size
// the block for exactly this: the text length plus 4 for each number.
template <class... Numbers>
CmResult DataKeyInput(CCmMessageBlock& block, const char* text, Numbers... numbers)
{
    CCmByteStreamNetwork stream(block);
    stream.Write(text, static_cast<uint32_t>(std::strlen(text)));
    (stream << ... << numbers);
    return stream.IsGood() ? CM_OK : CM_ERROR_OUT_OF_MEMORY;
}

}  // namespace

CMediaConfEncrypt::CMediaConfEncrypt() : CConfEncryptBase(kMediaTexts) {}

int CMediaConfEncrypt::Initialize(uint8_t keyType, const char* strConfigRN, const char* keyIngredient,
                                  uint32_t ConfId, uint32_t dwSiteID, uint32_t MeetingNumber, int bStream,
                                  const char* sharedKey, uint16_t wKeyVersion)
{
    const std::string method = Method("Initialize");
    TV_LOG(1, method,
           " keyType=" << unsigned{keyType} << " dwSiteID=" << dwSiteID << " MeetingNumber=" << MeetingNumber
                       << " bStream=" << bStream << " ConfId=" << ConfId << " wKeyVersion=" << wKeyVersion);
    int rv = CM_OK;
    // Only versions 1 and 2 lead to a derivation here, for either key type; CZOVConfEncrypt has no
    // such test.
    if ((keyType == 0 || keyType == 1) && wKeyVersion != 1 && wKeyVersion != 2) {
        TV_LOG(3, method, " invaliable key version:" << wKeyVersion);
    } else if (keyType == 0) {
        // Version 1 works from keyIngredient and strConfigRN, version 2 from sharedKey alone, so
        // each ignores the other's inputs.
        rv = wKeyVersion == 1 ? DeriveTicketKeyV1(keyIngredient, strConfigRN, ConfId)
                              : DeriveTicketKeyV2(sharedKey, ConfId);
    } else if (keyType == 1) {
        // Tested before strlen reads the text. Only the data key needs this check here.
        if (strConfigRN == nullptr) {
            TV_CHECK_FAILED(method, "strConfigRN");
            return CM_ERROR_FAILURE;
        }
        const uint32_t length = static_cast<uint32_t>(std::strlen(strConfigRN));
        // The 12 extra bytes hold the three 32-bit numbers written below.
        KeyInputBlock input(length + 12);
        CCmMessageBlock& block = input.block;
        // The order is part of the key: swapping MeetingNumber and ConfId would give other bytes
        // and so a different data key.
        rv = DataKeyInput(block, strConfigRN, MeetingNumber, ConfId, dwSiteID);
        // The configuration text is key material: masked.
        TV_LOG(1, method,
               " initialize data key: MeetingNumber=" << MeetingNumber << " dwSiteID " << dwSiteID
                                                      << " strConfigRN=***" << " ConfId " << ConfId);
        if (rv != CM_OK) {
            TV_CHECK_FAILED(method, "m_pEncryptkey");
            return rv;
        }
        rv = DeriveDataKey(reinterpret_cast<const uint8_t*>(block.GetTopLevelReadPtr()), block.GetTopLevelLength(),
                           wKeyVersion == 2, ConfId);
    }
    // A failed derivation leaves the earlier stream setting in place.
    if (rv == CM_OK) m_bStream = bStream;
    return rv;
}

CZOVConfEncrypt::CZOVConfEncrypt() : CConfEncryptBase(kZovTexts) {}

int CZOVConfEncrypt::Initialize(uint8_t keyType, const char* strConfigRN, const char* keyIngredient,
                                uint32_t dwRecordID, uint32_t dwSiteID, int bStream, const char* sharedKey,
                                uint16_t wKeyVersion)
{
    const std::string method = Method("Initialize");
    TV_LOG(1, method, "");
    TV_LOG(1, method,
           " keyType=" << unsigned{keyType} << " dwSiteID=" << dwSiteID << " dwRecordID=" << dwRecordID
                       << " bStream=" << bStream << " wKeyVersion=" << wKeyVersion);
    int rv = CM_OK;
    if (keyType == 0) {
        // Any version other than 2 takes the version 1 path, including 0; the data key below
        // likewise tests only for 2.
        rv = wKeyVersion == 2 ? DeriveTicketKeyV2(sharedKey, dwRecordID)
                              : DeriveTicketKeyV1(keyIngredient, strConfigRN, dwRecordID);
    } else if (keyType == 1) {
        if (strConfigRN == nullptr) {
            TV_CHECK_FAILED(method, "strConfigRN");
            return CM_ERROR_FAILURE;
        }
        const uint32_t length = static_cast<uint32_t>(std::strlen(strConfigRN));
        // Two numbers follow the text here, hence 8: a 10-character text needs 18 bytes.
        KeyInputBlock input(length + 8);
        CCmMessageBlock& block = input.block;
        // The record id comes before the site id and there is no meeting number, so this input
        // differs in layout from the one CMediaConfEncrypt builds.
        rv = DataKeyInput(block, strConfigRN, dwRecordID, dwSiteID);
        TV_LOG(1, method, "initialize data key:  dwRecordID " << dwRecordID << " dwSiteID " << dwSiteID
                                                               << "  strConfigRN ***");
        if (rv != CM_OK) {
            TV_CHECK_FAILED(method, "m_pEncryptkey");
            return rv;
        }
        // The pointer refers to memory inside input, which must therefore outlive this call; it is
        // wiped at the end of this branch.
        rv = DeriveDataKey(reinterpret_cast<const uint8_t*>(block.GetTopLevelReadPtr()), block.GetTopLevelLength(),
                           wKeyVersion == 2, dwRecordID);
    }
    if (rv == CM_OK) m_bStream = bStream;
    return rv;
}
