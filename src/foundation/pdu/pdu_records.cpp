/*
 * Writes and reads two small records field by field; Encode and Decode must keep the same field
 * order, or values change places.
 */
#include "foundation/pdu/pdu_records.h"

#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Reader;
using torvel::pdu::Writer;

CmResult CMmReserveInfo::Encode(CCmMessageBlock& block) const
{
    return (Writer(block) << m_dwTokenTag << m_dwSecondValue << m_strFirstText << m_strSecondText).Result();
}

CmResult CMmReserveInfo::Decode(CCmMessageBlock& block)
{
    return (Reader(block) >> m_dwTokenTag >> m_dwSecondValue >> m_strFirstText >> m_strSecondText).Result();
}

CmResult MmDataExtRecord::Encode(CCmMessageBlock& block) const
{
    // The order lives in WriteTo, shared with callers that bring their own writer.
    Writer w(block);
    WriteTo(w);
    return w.Result();
}

CmResult MmDataExtRecord::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    ReadFrom(r);
    return r.Result();
}
