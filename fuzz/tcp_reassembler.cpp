// The length-prefix reassembler fed in chunks that the input chooses, with resets from
// inside the delivery callback; every delivered unit must match its own prefix.

#include <cstdint>
#include <vector>

#include "dorn/message_block.h"
#include "stun/raw_tcp_data_processor.h"

namespace {

class Sink : public IRawTcpDataProcessorSink {
public:
    void OnDataReceivedIndication(CCmMessageBlock& pdu, ICmTransport*) override
    {
        if (pdu.GetNext() != nullptr) __builtin_trap();
        const uint32_t length = pdu.GetChainedLength();
        uint8_t prefix[2];
        if (length < 2 || pdu.Peek(prefix, 2) != CM_OK) __builtin_trap();
        if (((uint32_t{prefix[0]} << 8) | prefix[1]) + 2 != length) __builtin_trap();
        // A unit whose first payload byte is 0xEE resets the reader from inside.
        uint8_t first = 0;
        if (reader != nullptr && length > 2 && pdu.Peek(&first, 1, 2) == CM_OK && first == 0xEE)
            reader->Reset();
    }
    CRawTcpDataProcessor* reader = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 200000) return 0;
    CRawTcpDataProcessor reader;
    Sink sink;
    sink.reader = &reader;
    reader.SetSink(&sink);
    // Byte 0 seeds the chunk sizes; the rest is the stream.
    uint32_t state = data[0] * 2654435761u + 1;
    size_t pos = 1;
    while (pos < size) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 16) % 4096;
        if (n > size - pos) n = size - pos;
        // Sometimes two blocks chained in one call.
        const size_t first = (state & 1) ? n / 2 : n;
        auto* head =
            new CCmMessageBlock(static_cast<uint32_t>(first), reinterpret_cast<const char*>(data + pos), 0,
                                static_cast<uint32_t>(first));
        if (first < n)
            head->Append(new CCmMessageBlock(static_cast<uint32_t>(n - first),
                                             reinterpret_cast<const char*>(data + pos + first), 0,
                                             static_cast<uint32_t>(n - first)));
        reader.InputReceivedData(*head, nullptr);
        head->DestroyChained();
        pos += n;
    }
    return 0;
}
