/*
 * Puts CMmRosterMedia alone through the round trip: input that Decode rejects is skipped, accepted
 * input must re-encode to identical bytes.
 */
#include "foundation/roster_media.h"
#include "record_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RecordRoundTrip<CMmRosterMedia>(
        data, size, [](CMmRosterMedia& r, CCmMessageBlock& b) { return r.Decode(b); },
        [](const CMmRosterMedia& r, CCmMessageBlock& b) { return r.Encode(b); },
        [](const CMmRosterMedia& r) { return r.GetLength(); });
    return 0;
}
