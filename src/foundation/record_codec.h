#pragma once

#include <cstdint>
#include <string>

#include "dorn/byte_stream.h"
#include "dorn/message_block.h"
#include "foundation/session_id.h"

// Small steps shared by the record codecs. Each returns whether the stream is still good.
namespace torvel::record {

using Stream = CCmByteStreamNetwork;

// A text from the wire, into a fresh string: an empty text on the wire gives an empty
// field, whatever the field held before.
template <class Text>
bool ReadText(Stream& stream, Text& out)
{
    CCmString text;
    stream >> text;
    if (!stream.IsGood()) return false;
    out = std::move(text);
    return true;
}

// Identifiers go through their own codec, whose result is checked here.
inline bool ReadSid(Stream& stream, CCmMessageBlock& block, CMmSID& sid)
{
    return stream.IsGood() && sid.Decode(block) == CM_OK;
}

inline bool WriteSid(Stream& stream, CCmMessageBlock& block, const CMmSID& sid)
{
    return stream.IsGood() && sid.Encode(block) == CM_OK;
}

// Whether `count` elements of at least `minSize` bytes each can be in what is left of
// the block: a count from the wire is never trusted further than that.
inline bool CountFits(CCmMessageBlock& block, uint32_t count, uint32_t minSize)
{
    return uint64_t(count) * minSize <= block.GetChainedLength();
}

// A list size as the u16 count of the wire; a longer list cannot be encoded.
inline bool WriteCount(Stream& stream, size_t size)
{
    if (size > 0xFFFF) return false;
    stream << static_cast<uint16_t>(size);
    return stream.IsGood();
}

}  // namespace torvel::record
