/*
 * Holds CMmRosterInfo to a byte-exact round trip through Decode, Encode and GetLength, with no
 * canonical hook to normalise the expected bytes.
 */
#include "foundation/roster_info.h"
#include "record_roundtrip.h"

// The roster record without its media (form A).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RecordRoundTrip<CMmRosterInfo>(
        data, size, [](CMmRosterInfo& r, CCmMessageBlock& b) { return r.Decode(b); },
        [](const CMmRosterInfo& r, CCmMessageBlock& b) { return r.Encode(b); },
        [](const CMmRosterInfo& r) { return r.GetLength(); });
    return 0;
}
