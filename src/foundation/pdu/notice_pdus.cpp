/*
 * Decodes server notices into their public fields. Each Decode begins with the first field after
 * the type byte, so the block must already stand past that byte. The first failed read stops the
 * later ones, which leaves their fields at their old values; a kind or version byte decides which
 * optional fields are read.
 */
#include "foundation/pdu/notice_pdus.h"

#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Reader;

CmResult CMmPerfReptPDU::Decode(CCmMessageBlock& block)
{
    return (Reader(block) >> m_PerfRept.m_wFirst >> m_PerfRept.m_wSecond).Result();
}

CmResult CMmSessionRejectUserPDU::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_SessionId >> m_UserId >> m_dwReason >> m_byKind;
    // After a failed read m_byKind still holds its old value, which must not choose a case.
    if (!r.Ok()) return CM_ERROR_FAILURE;
    switch (m_byKind) {
        case 0:
            break;
        case 1:
            r >> m_dwKindValue;
            break;
        case 2:
            r >> m_strKindText;
            break;
        default:
            TV_PDU_ASSERT_FAILED("FALSE");
            return CM_ERROR_FAILURE;
    }
    return r.Result();
}

CmResult CMmSessionServerEncryptInfoExPdu::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    uint16_t keyVersion = 0;
    r >> m_SessionId >> m_EncryptInfo.m_dwSecondValue >> keyVersion;
    // Without this check a failed read would replace the key version with the local's 0.
    if (r.Ok()) m_EncryptInfo.m_nKeyVersion = keyVersion;
    r >> m_EncryptInfo.m_dwFourthValue >> m_EncryptInfo.m_strRandom >> m_EncryptInfo.m_dwSixthValue >>
        m_EncryptInfo.m_strIV;
    return r.Result();
}

CmResult CMmQosDownLinkReportPdu::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_byVersion;
    for (uint32_t& value : m_Status.m_dwValues) r >> value;
    // For other versions these three fields keep their former values.
    if (r.Ok() && m_byVersion == 1) r >> m_byV1Value >> m_Status.m_dwV1Values[0] >> m_Status.m_dwV1Values[1];
    return r.Result();
}

CmResult CMmQosControlPdu::Decode(CCmMessageBlock& block)
{
    return (Reader(block) >> m_byValue >> m_dwAppDataType >> m_strValue).Result();
}
