/*
 * Decodes a CMmChannelInfo from the input and aborts unless GetLength and a re-encoding both match
 * the bytes Decode consumed.
 */
#include "foundation/channel_info.h"
#include "record_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RecordRoundTrip<CMmChannelInfo>(
        data, size, [](CMmChannelInfo& r, CCmMessageBlock& b) { return r.Decode(b); },
        [](const CMmChannelInfo& r, CCmMessageBlock& b) { return r.Encode(b); },
        [](const CMmChannelInfo& r) { return r.GetLength(); });
    return 0;
}
