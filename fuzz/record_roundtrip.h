#pragma once

// Decodes a record from the input; when that succeeds, encoding the record again must
// give back exactly the bytes the decode consumed.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dorn/message_block.h"
#include "dorn/string.h"

template <class Record, class Decode, class Encode, class Length>
void RecordRoundTrip(const uint8_t* data, size_t size, Decode decode, Encode encode, Length length,
                     void (*canonical)(const Record&, CCmString&) = nullptr)
{
    if (size > 1 << 20) return;
    CCmMessageBlock in(static_cast<uint32_t>(size), reinterpret_cast<const char*>(data), 0,
                       static_cast<uint32_t>(size));
    Record record;
    if (decode(record, in) != CM_OK) return;
    const uint32_t consumed = static_cast<uint32_t>(size) - in.GetChainedLength();
    if (length(record) != consumed) std::abort();
    CCmMessageBlock out(consumed);
    if (encode(record, out) != CM_OK) std::abort();
    CCmString bytes = out.FlattenChained();
    CCmString expected(reinterpret_cast<const char*>(data), consumed);
    if (canonical) canonical(record, expected);
    if (bytes != expected) std::abort();
}
