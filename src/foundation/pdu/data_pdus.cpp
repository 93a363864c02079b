#include "foundation/pdu/data_pdus.h"

#include <utility>

#include "dorn/trace.h"
#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Reader;
using torvel::pdu::Writer;

namespace {

constexpr uint8_t kExtraFlagBit = 0x80;
constexpr uint32_t kSkippedVoipBytes = 4;

uint32_t ReadBigEndian32(const char* p)
{
    auto b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// Received data buffers: one per thread is kept for the next decode. A larger one goes
// back to the heap, so a thread holds at most this much.
constexpr size_t kSpareCapacityMax = 8192;
// Not constexpr: clang with libstdc++ 12 cannot evaluate a string's capacity at compile time.
const size_t kInlineCapacity = CCmString().capacity();

// The thread's spare once made, reached with one thread-local load per decode; `gone`
// once it has ended (thread exit): later PDUs use the heap.
struct SpareSlot {
    CCmString* text = nullptr;
    bool gone = false;
};
constinit thread_local SpareSlot t_spare;

struct SpareOwner {
    CCmString text;
    ~SpareOwner()
    {
        t_spare.text = nullptr;
        t_spare.gone = true;
    }
};

[[gnu::noinline]] CCmString* MakeSpare()
{
    if (t_spare.gone) return nullptr;
    thread_local SpareOwner owner;
    t_spare.text = &owner.text;
    return t_spare.text;
}

[[gnu::always_inline]] inline CCmString* Spare()
{
    CCmString* text = t_spare.text;
    return text ? text : MakeSpare();
}

// Gives the (empty) target the spare buffer when its own is too small for `length`.
[[gnu::always_inline]] inline void TakeSpare(CCmString& data, uint32_t length)
{
    if (data.capacity() >= length) return;
    CCmString* spare = Spare();
    // A move, not a swap: it hands the heap buffer over without the swap's cases for
    // inline buffers.
    if (spare && spare->capacity() >= length) data = std::move(*spare);
}

[[gnu::always_inline]] inline void ReturnSpare(CCmString& data)
{
    // An inline buffer (data left in place, or none) has nothing to hand on.
    if (data.capacity() <= kInlineCapacity || data.capacity() > kSpareCapacityMax) return;
    CCmString* spare = Spare();
    if (!spare || spare->capacity() >= data.capacity()) return;
    // Emptied after the move: a move right after a clear reads the length it just
    // stored together with the capacity in one wide load, which stalls.
    *spare = std::move(data);
    spare->clear();
}

// The data that fills the rest of a data PDU: its length field must equal what is left.
bool ReadData(Reader& r, uint16_t length, CCmString& data, const char* lengthExpr)
{
    if (!r.Ok()) return false;
    if (length != r.Left()) {
        TV_PDU_ASSERT_FAILED(lengthExpr);
        r.Fail();
        return false;
    }
    TakeSpare(data, length);
    return r.Bytes(data, length);
}

// The fixed fields of a data PDU, its data length last, then the data, which must fill
// the rest. A PDU that lies whole in one lone readable block (a received packet) with a
// length that matches is taken in one pass; anything else goes through the reader, which
// keeps its rules for chains, locks and failures. With `inPlace` given, the one-pass form
// leaves the data in the block and points there instead of copying it.
template <torvel::pdu::FixedField... T>
CmResult ReadDataPdu(CCmMessageBlock& block, uint16_t& length, CCmString& data, const char** inPlace,
                     const char* lengthExpr, T&... fields)
{
    using torvel::pdu::UnpackField;
    using torvel::pdu::WireSize;
    constexpr uint32_t fixed = (WireSize<T>() + ...) + 2;
    const CCmMessageBlock& view = block;
    const char* top = view.GetTopLevelReadPtr();
    const uint32_t have = view.GetTopLevelLength();
    if (top && !view.GetNext() && have >= fixed) {
        const auto* p = reinterpret_cast<const unsigned char*>(top);
        const unsigned char* at = p + fixed - 2;
        uint16_t wire = 0;
        UnpackField(at, wire);
        if (wire == have - fixed) {
            (UnpackField(p, fields), ...);
            length = wire;
            if (inPlace) {
                *inPlace = top + fixed;
            } else {
                TakeSpare(data, wire);
                data.assign(top + fixed, wire);
            }
            block.AdvanceTopLevelReadPtr(have);
            return CM_OK;
        }
    }
    Reader r(block);
    r.Fixed(fields..., length);
    ReadData(r, length, data, lengthExpr);
    return r.Result();
}

bool CheckEmpty(const CCmString& received)
{
    if (received.empty()) return true;
    TV_PDU_ASSERT_FAILED("m_recved_data.empty()");
    return false;
}

}  // namespace

CmResult CMmVOIPDataCombinedPDUQ58::AppendPacket(const char* data, uint32_t length)
{
    if ((!data && length > 0) || (m_byPacketNum & 0x7F) == 0x7F) return CM_ERROR_FAILURE;
    const char prefix[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    m_strPackets.append(prefix, sizeof(prefix));
    if (length > 0) m_strPackets.append(data, length);
    ++m_byPacketNum;
    return CM_OK;
}

CmResult CMmVOIPDataCombinedPDUQ58::Encode(CCmMessageBlock& block) const
{
    const uint8_t count = m_dwExtraFlag ? uint8_t(m_byPacketNum | kExtraFlagBit) : m_byPacketNum;
    Writer w(block);
    w.Fixed(m_byType, count, m_ChannelId, m_byValue, m_wValues[0], m_wValues[1], m_wValues[2], m_wValues[3],
            m_dwValue);
    return w.Bytes(m_strPackets.data(), uint32_t(m_strPackets.size())).Result();
}

CmResult CMmVOIPDataCombinedPDUQ58::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    uint8_t count = 0;
    r.Fixed(count, m_ChannelId, m_byValue, m_wValues[0], m_wValues[1], m_wValues[2], m_wValues[3], m_dwValue);
    if (!r.Ok()) return CM_ERROR_FAILURE;
    m_byPacketNum = count & uint8_t(~kExtraFlagBit);
    m_dwExtraFlag = (count & kExtraFlagBit) ? 1 : 0;
    const uint32_t left = r.Left();
    if (left <= kSkippedVoipBytes) {
        DORN_ERROR_TRACE("CMmVOIPDataCombinedPDUQ58, Decode Error, dwChanLen = " << left << " this=" << this);
        return CM_ERROR_FAILURE;
    }
    if (!r.Bytes(m_strPackets, left)) return CM_ERROR_FAILURE;
    m_dwIndex = kSkippedVoipBytes;
    return CM_OK;
}

CmResult CMmVOIPDataCombinedPDUQ58::GetPacket(std::string& packet, unsigned char* remaining)
{
    if (m_byPacketNum == 0) {
        DORN_ERROR_TRACE("CMmVOIPDataCombinedPDUQ58, GetPacket, packet_num=0"
                         << ", index=" << m_dwIndex << " this=" << this);
        return CM_ERROR_FAILURE;
    }
    // The index never passes the end, so what is left cannot wrap.
    const uint32_t size = uint32_t(m_strPackets.size());
    if (m_dwIndex > size || size - m_dwIndex < 4) {
        DORN_ERROR_TRACE("CMmVOIPDataCombinedPDUQ58, GetPacket, m_dwIndex = "
                         << m_dwIndex << ", packet_num = " << m_byPacketNum << " this=" << this);
        return CM_ERROR_FAILURE;
    }
    const uint32_t length = ReadBigEndian32(m_strPackets.data() + m_dwIndex);
    m_dwIndex += 4;
    if (length > size - m_dwIndex) {
        DORN_ERROR_TRACE("CMmVOIPDataCombinedPDUQ58, GetPacket, m_dwIndex = "
                         << m_dwIndex << ", packet len = " << length << ", packet num = " << m_byPacketNum
                         << " this=" << this);
        return CM_ERROR_FAILURE;
    }
    packet.assign(m_strPackets.data() + m_dwIndex, length);
    --m_byPacketNum;
    if (remaining) *remaining = m_byPacketNum;
    m_dwIndex += length;
    return CM_OK;
}

CMmAppDataSvcEngine::~CMmAppDataSvcEngine()
{
    ReturnSpare(m_recved_data);
}

uint32_t CMmAppDataSvcEngine::GetLength() const
{
    if (m_byDataKind == 0) return 19 + uint32_t(m_wDataLen);
    if (m_byDataKind == 1) return 27 + uint32_t(m_wDataLen);
    DORN_ERROR_TRACE("CMmAppDataSvcEngine, GetLength, Data Type Errror, " << m_byDataKind
                                                                          << " this=" << this);
    return 0;
}

CmResult CMmAppDataSvcEngine::Encode(CCmMessageBlock& block) const
{
    Writer w(block);
    w.Fixed(m_byType, m_byDataKind, m_wValue, m_UserId, m_SourceId, m_byValue, m_SessionId);
    if (m_byDataKind == 1) {
        w << m_Ext << m_byValue2;
    } else if (m_byDataKind != 0) {
        DORN_ERROR_TRACE("CMmAppDataSvcEngine, Encode, Data Type Errror, " << m_byDataKind
                                                                           << " this=" << this);
        return CM_ERROR_FAILURE;
    }
    w << m_wDataLen;
    return w.Bytes(m_pData, m_wDataLen).Result();
}

CmResult CMmAppDataSvcEngine::Decode(CCmMessageBlock& block)
{
    if (!CheckEmpty(m_recved_data)) return CM_ERROR_FAILURE;
    Reader r(block);
    r.Fixed(m_byDataKind, m_wValue, m_UserId, m_SourceId, m_byValue, m_SessionId);
    if (!r.Ok()) return CM_ERROR_FAILURE;
    if (m_byDataKind == 1) {
        r >> m_Ext >> m_byValue2;
    } else if (m_byDataKind != 0) {
        DORN_ERROR_TRACE("CMmAppDataSvcEngine, Decode, Data Type Errror, " << m_byDataKind
                                                                           << " this=" << this);
        return CM_ERROR_FAILURE;
    }
    r >> m_wDataLen;
    ReadData(r, m_wDataLen, m_recved_data, "m_wDataLen == m_block.GetChainedLength()");
    return r.Result();
}

AppMediaStreamingData::~AppMediaStreamingData()
{
    ReturnSpare(m_recved_data);
}

uint32_t AppMediaStreamingData::GetLen() const
{
    if (m_byFirst == 0) return 27 + uint32_t(m_wDataLen);
    DORN_ERROR_TRACE("GetLen, Error: " << m_byFirst << ", len " << 0 << " this=" << this);
    return 0;
}

CmResult AppMediaStreamingData::Encode(CCmMessageBlock& block) const
{
    Writer w(block);
    return w
        .FixedThenBytes(m_pData, m_wDataLen, m_byType, m_byFirst, m_bySecond, m_wValue, m_SessionId, m_UserId,
                        m_SourceId, m_byThird, m_Ext.m_wFirst, m_Ext.m_dwSecond, m_Ext.m_byThird, m_wDataLen)
        .Result();
}

CmResult AppMediaStreamingData::Decode(CCmMessageBlock& block)
{
    if (!CheckEmpty(m_recved_data)) return CM_ERROR_FAILURE;
    return ReadDataPdu(block, m_wDataLen, m_recved_data, nullptr,
                       "m_wDataLen == msg_block.GetChainedLength()", m_byFirst, m_bySecond, m_wValue,
                       m_SessionId, m_UserId, m_SourceId, m_byThird, m_Ext.m_wFirst, m_Ext.m_dwSecond,
                       m_Ext.m_byThird);
}

CmResult AppMediaStreamingData::DecodeInPlace(CCmMessageBlock& block)
{
    if (!CheckEmpty(m_recved_data)) return CM_ERROR_FAILURE;
    m_pData = nullptr;
    return ReadDataPdu(block, m_wDataLen, m_recved_data, &m_pData,
                       "m_wDataLen == msg_block.GetChainedLength()", m_byFirst, m_bySecond, m_wValue,
                       m_SessionId, m_UserId, m_SourceId, m_byThird, m_Ext.m_wFirst, m_Ext.m_dwSecond,
                       m_Ext.m_byThird);
}

CMmPduStrelvoVideoData::~CMmPduStrelvoVideoData()
{
    ReturnSpare(m_recved_data);
}

CmResult CMmPduStrelvoVideoData::Decode(CCmMessageBlock& block)
{
    if (!CheckEmpty(m_recved_data)) return CM_ERROR_FAILURE;
    Reader r(block);
    r.Fixed(m_byProcFlag, m_SessionId, m_SecondId, m_byValues[0], m_byValues[1], m_wValues[0], m_wValues[1],
            m_dwValue, m_ThirdId);
    if (!r.Ok()) return CM_ERROR_FAILURE;
    if (m_byProcFlag > 1) {
        DORN_ERROR_TRACE("CMmPduStrelvoVideoData::Decode, proce_flag: " << m_byProcFlag << " this=" << this);
        return CM_ERROR_FAILURE;
    }
    if (m_byProcFlag == 1) r >> m_byFlagValue;
    r >> m_wDataLen;
    ReadData(r, m_wDataLen, m_recved_data, "m_wDataLen == m_block.GetChainedLength()");
    return r.Result();
}

CmResult CMmAppDataPduQ58::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_byValue >> m_dwValue >> m_FirstId >> m_byValues[0] >> m_byValues[1] >> m_wValues[0] >>
        m_wValues[1] >> m_wValues[2] >> m_dwValue2 >> m_SecondId >> m_strData;
    if (r.Ok()) m_dwDataLen = uint32_t(m_strData.size());
    return r.Result();
}
