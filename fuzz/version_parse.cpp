#include <cstdint>
#include <cstdlib>
#include <string>

#include "dorn/message_block.h"
#include "foundation/version.h"

// A version parsed from any text keeps its forms in step, and its integer survives the
// wire.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CCmVersion version(text.c_str());
    uint32_t fromBytes = 0;
    for (int i = 0; i < 4; ++i) fromBytes = fromBytes << 8 | version.GetByteValue(i);
    if (fromBytes != version.GetIntegerFormat()) std::abort();

    CCmMessageBlock block(4);
    if (version.Encode(block) != CM_OK) std::abort();
    CCmVersion back;
    if (back.Decode(block) != CM_OK || !(back == version)) std::abort();
    if (CCmVersion(back.GetStringFormat().c_str()) != version) std::abort();
    return 0;
}
