// The ring's list code on memory a hostile peer filled: list words, lock bytes and links
// come from the input, then a script of reads and writes runs over it. Every step ends in
// a package, a refusal or a broken ring; a stuck lock byte ends through the time limit.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dorn/clock.h"
#include "fuzz_input.h"
#include "hostutil/ipc_ring.h"

namespace {

using Ring = dvoutil::IpcChannel;
using fuzzsupport::Check;

// Every reading is 100 ms after the last, so a spin on a held lock byte gives up quickly.
class SteppingClock : public dorn::IClockSource {
public:
    int64_t MonotonicMicros() override { return m_now += 100'000; }
    int64_t WallMicros() override { return m_now; }

private:
    int64_t m_now = 1'000'000'000;
};

int32_t IndexFrom(fuzzsupport::Input& in)
{
    uint8_t b = in.Next();
    if (b < 0xF0) return static_cast<int32_t>(b % 104) - 2;  // mostly near the valid range
    int32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw = static_cast<int32_t>((static_cast<uint32_t>(raw) << 8) | in.Next());
    return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SteppingClock clock;
    dorn::SetClockSource(&clock);
    fuzzsupport::Input in{data, size};

    void* view = ::mmap(nullptr, sizeof(Ring::mempool), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Check(view != MAP_FAILED);
    auto* pool = static_cast<Ring::mempool*>(view);
    Ring::initialise(*pool);

    uint8_t header = in.Next();
    if (header & 0x01) pool->freeHead = IndexFrom(in);
    if (header & 0x02) pool->freeTail = IndexFrom(in);
    if (header & 0x04) pool->filledHead = IndexFrom(in);
    if (header & 0x08) pool->filledTail = IndexFrom(in);
    pool->freeLock = (header & 0x10) ? 1 : 0;
    pool->filledLock = (header & 0x20) ? 1 : 0;
    for (uint8_t edits = in.Next() % 16; edits > 0; --edits) {
        Ring::link& record = pool->links[in.Next() % 100];
        (in.Next() & 1 ? record.next : record.prev) = IndexFrom(in);
    }

    {
        auto reader = std::make_shared<Ring>(Ring::Read);
        auto writer = std::make_shared<Ring>(Ring::Write);
        Check(reader->attach(pool) && writer->attach(pool));
        uint32_t serial = 0;
        for (int steps = 0; steps < 256 && in.size > 0; ++steps) {
            uint8_t op = in.Next();
            bool readerBroken = reader->isBroken();
            bool writerBroken = writer->isBroken();
            bool result = false;
            int calls = 0;
            switch (op % 4) {
            case 0:
                result = reader->read([&](dvoutil::IpcMetaPackage& package) {
                    ++calls;
                    // The copy is the reader's own: any length the peer left stays inside it.
                    volatile uint8_t last = package.payload[sizeof(package.payload) - 1];
                    (void)last;
                }, 0);
                Check(calls == (result ? 1 : 0));
                if (readerBroken) Check(!result);
                break;
            case 1:
            case 2:
                result = writer->tryWrite([&](dvoutil::IpcMetaPackage& slot) {
                    ++calls;
                    slot.serial = serial++;
                    slot.payloadLength = static_cast<uint16_t>(op);
                    return true;
                }, op % 4 == 2);
                Check(calls <= 1);
                if (writerBroken) Check(!result && calls == 0);
                break;
            default:
                result = writer->tryWrite([](dvoutil::IpcMetaPackage&) { return false; }, false);
                if (writerBroken) Check(!result);
                break;
            }
        }
    }
    ::munmap(view, sizeof(Ring::mempool));
    dorn::SetClockSource(nullptr);
    return 0;
}
