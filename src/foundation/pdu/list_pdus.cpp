/*
 * Decodes the two list notices. Each Decode reads its fixed fields, ending with the record count,
 * and DecodeRecords then lets every record read itself from the same block, so the records must
 * start right where the header ended. The list and its count belong together only after CM_OK.
 */
#include "foundation/pdu/list_pdus.h"

#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Reader;

namespace {

// Replaces `records` with `count` decoded ones. A count that the bytes left cannot hold
// fails before anything is made.
template <class Record, class DecodeOne>
CmResult DecodeRecords(CCmMessageBlock& block, Reader& r, uint32_t count, uint32_t minLength,
                       std::vector<Record>& records, DecodeOne decodeOne)
{
    // A failed header leaves the previous records in place.
    if (!r.Ok()) return CM_ERROR_FAILURE;
    records.clear();
    // The product needs 64 bits: 0x11111112 records of 15 bytes would wrap to 14 and pass with 14
    // bytes left.
    if (uint64_t(count) * minLength > r.Left()) return CM_ERROR_FAILURE;
    records.resize(count);
    for (Record& record : records)
        if (decodeOne(record, block) != CM_OK) return CM_ERROR_FAILURE;
    return CM_OK;
}

}  // namespace

CmResult CMmChannelChangePDUResponse::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_SessionId >> m_dwValue >> m_byChangeType >> m_dwCount;
    return DecodeRecords(block, r, m_dwCount, kMinRecordLength, m_Channels,
                         [](CMmChannelInfo& channel, CCmMessageBlock& b) { return channel.Decode(b); });
}

CmResult CMmRosterChangePDUResponse::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_byValue >> m_SessionId >> m_dwValue >> m_dwCount;
    return DecodeRecords(block, r, m_dwCount, kMinRecordLength, m_Rosters,
                         [](CMmRosterInfo& roster, CCmMessageBlock& b) { return roster.Decode2(b); });
}
