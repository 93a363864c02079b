/*
 * Writes and reads session identifiers as one 32-bit word through a network byte stream on the
 * caller's message block. Both classes go through the same two helpers, so their encoded forms
 * match.
 */
#include "foundation/session_id.h"

#include "dorn/byte_stream.h"

namespace {

CmResult EncodeWord(CCmMessageBlock& block, uint32_t value)
{
    CCmByteStreamNetwork stream(block);
    stream << value;
    // The stream's state after the operation decides the result.
    return stream.IsGood() ? CM_OK : CM_ERROR_FAILURE;
}

CmResult DecodeWord(CCmMessageBlock& block, uint32_t& value)
{
    CCmByteStreamNetwork stream(block);
    stream >> value;
    return stream.IsGood() ? CM_OK : CM_ERROR_FAILURE;
}

}  // namespace

CmResult CMmSID::Encode(CCmMessageBlock& block) const { return EncodeWord(block, m_dwId); }
CmResult CMmSID::Decode(CCmMessageBlock& block) { return DecodeWord(block, m_dwId); }

CMmCSI::~CMmCSI() = default;
CmResult CMmCSI::Encode(CCmMessageBlock& block) const { return EncodeWord(block, m_dwCSI); }
CmResult CMmCSI::Decode(CCmMessageBlock& block) { return DecodeWord(block, m_dwCSI); }
