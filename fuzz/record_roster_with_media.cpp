#include "foundation/roster_info.h"
#include "record_roundtrip.h"

// The roster record with its media flag and media (form B), as the roster PDU carries it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RecordRoundTrip<CMmRosterInfo>(
        data, size, [](CMmRosterInfo& r, CCmMessageBlock& b) { return r.Decode2(b); },
        [](const CMmRosterInfo& r, CCmMessageBlock& b) { return r.Encode2(b); },
        [](const CMmRosterInfo& r) { return r.GetLength2(); },
        // Any non-zero media flag means media; the encoder writes 1.
        [](const CMmRosterInfo& r, CCmString& bytes) {
            if (bytes[r.GetLength()] != 0) bytes[r.GetLength()] = 1;
        });
    return 0;
}
