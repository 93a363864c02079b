// Session PDUs against raw-pointer loops that write or read the same bytes into
// preallocated memory: PDU 209 with payloads of 60, 200 and 1,200 bytes (one block and a
// chain of three), PDU 72 with 10 packets, PDU 25 with 1,000 roster records. Goal: 209
// encode + decode at most 2.5x its baseline at every size, printed as a ratio at the end.
// "allocs/op" counts heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/list_pdus.h"
#include "counting_new.h"
#include "peer_ratio.h"

namespace {

using counting_new::AllocationCounter;

// Sum of the field widths RawEncode209 writes, type byte and length field included:
// 1+1+1+2+4+4+4+1+2+4+1+2 = 27.
constexpr uint32_t k209Fixed = 27;  // the 209 bytes before the payload
const int64_t kSizes[] = {60, 200, 1200};

// The three payloads live in static storage, so the returned reference stays valid for the whole
// run. A size that is not one of the three aborts, so a new benchmark size has to be added here as
// well as to kSizes and the registrations.
const std::string& Payload(int64_t size)
{
    static const std::string payloads[] = {std::string(60, 'p'), std::string(200, 'p'), std::string(1200, 'p')};
    for (const std::string& p : payloads)
        if (int64_t(p.size()) == size) return p;
    std::abort();
}

// The values match the Raw209 initialisers in the raw benchmarks (0x0203, 0x20500007, 0x40500002
// and so on). Change both together, or the two sides stop encoding the same content.
AppMediaStreamingData Make209(int64_t size)
{
    AppMediaStreamingData pdu;
    pdu.m_bySecond = 1;
    pdu.m_wValue = 0x0203;
    pdu.m_SessionId = CMmSID(0x20500007u);
    pdu.m_UserId = CMmSID(0x40500002u);
    pdu.m_SourceId = CMmSID(0x20500009u);
    pdu.m_byThird = 4;
    pdu.m_Ext = MmDataExtRecord(0, 0, 9);
    pdu.SetData(Payload(size).data(), uint16_t(size));
    return pdu;
}

// Empties every block of a chain for the next encode.
void Rewind(CCmMessageBlock& chain)
{
    // The length and the write pointer are per block, so each block is pulled back by its own
    // length. The memory stays allocated, which keeps the encode loop from paying for new blocks.
    for (CCmMessageBlock* b = &chain; b; b = b->GetNext()) b->RetreatTopLevelWritePtr(b->GetTopLevelLength());
}

// Writes the low bytes of value, most significant first, and returns the position after them so
// that calls can be chained. Put(p, 0x0203, 2) stores 02 then 03. There is no bounds check: the
// caller sizes the buffer.
inline unsigned char* Put(unsigned char* p, uint64_t value, int bytes)
{
    for (int b = bytes - 1; b >= 0; --b) *p++ = static_cast<unsigned char>(value >> (8 * b));
    return p;
}

// The inverse of Put: it takes the pointer by reference and moves it past the bytes read, so 04 B0
// read as two bytes gives 0x04B0 = 1200. It does not check the end, so callers compare the
// remaining size first.
inline uint64_t Get(const unsigned char*& p, int bytes)
{
    uint64_t value = 0;
    for (int b = 0; b < bytes; ++b) value = (value << 8) | *p++;
    return value;
}

// Members are in the order of the brace initialisers, not of the wire: third follows second here
// but is encoded after source.
struct Raw209 {
    uint8_t first, second, third;
    uint16_t value;
    uint32_t session, user, source;
    uint16_t extFirst;
    uint32_t extSecond;
    uint8_t extThird;
    std::string data;
};

// The caller must provide k209Fixed plus the payload size in bytes at p. The order of the Put
// calls is the wire layout, and RawDecode209 has to read in the same order.
void RawEncode209(unsigned char* p, const Raw209& f, const std::string& payload)
{
    p = Put(p, 209, 1);
    p = Put(p, f.first, 1);
    p = Put(p, f.second, 1);
    p = Put(p, f.value, 2);
    p = Put(p, f.session, 4);
    p = Put(p, f.user, 4);
    p = Put(p, f.source, 4);
    p = Put(p, f.third, 1);
    p = Put(p, f.extFirst, 2);
    p = Put(p, f.extSecond, 4);
    p = Put(p, f.extThird, 1);
    // The length field has two bytes, so a payload may be at most 65535 bytes; 1200 is written as
    // 04 B0.
    p = Put(p, payload.size(), 2);
    std::memcpy(p, payload.data(), payload.size());
}

// With the checks a careful decoder makes: the fixed part and the length against the end.
void RawDecode209(const unsigned char* p, size_t size, Raw209& f)
{
    const unsigned char* end = p + size;
    // This one check covers all the fixed fields, because Get itself reads without looking at the
    // end.
    if (size < k209Fixed) std::abort();
    if (Get(p, 1) != 209) std::abort();
    f.first = uint8_t(Get(p, 1));
    f.second = uint8_t(Get(p, 1));
    f.value = uint16_t(Get(p, 2));
    f.session = uint32_t(Get(p, 4));
    f.user = uint32_t(Get(p, 4));
    f.source = uint32_t(Get(p, 4));
    f.third = uint8_t(Get(p, 1));
    f.extFirst = uint16_t(Get(p, 2));
    f.extSecond = uint32_t(Get(p, 4));
    f.extThird = uint8_t(Get(p, 1));
    const size_t length = Get(p, 2);
    // The length must equal what is left, so both a truncated payload and trailing bytes abort.
    if (size_t(end - p) != length) std::abort();
    // The assign reuses the string's capacity. The benchmarks reserve it beforehand, so the raw
    // loop does not allocate here.
    f.data.assign(reinterpret_cast<const char*>(p), length);
}

// Into `pdu` when given (a reused object: the codec alone), else into a fresh one on the
// stack as a handler decodes (which adds the allocation of the received data).
void Decode209(const char* bytes, uint32_t size, int blocks, AppMediaStreamingData* reused = nullptr)
{
    // A chain of three splits the PDU into near thirds.
    const uint32_t third = size / 3;
    // The blocks are laid over the caller's bytes with DONT_DELETE instead of receiving a copy, so
    // bytes must outlive this call.
    CCmMessageBlock head(blocks == 1 ? size : third, bytes, CCmMessageBlock::DONT_DELETE,
                         blocks == 1 ? size : third);
    // The last block takes the remainder of the division. For 200 payload bytes the PDU has 227,
    // split 75, 75 and 77; for 60 it has 87, split 29, 29 and 29. The 27 fixed bytes thus stay in
    // the first block and only the payload crosses blocks. The two extra blocks are created in
    // every iteration, so they count in the time and the allocations.
    if (blocks == 3) {
        head.Append(new CCmMessageBlock(third, bytes + third, CCmMessageBlock::DONT_DELETE, third));
        head.Append(new CCmMessageBlock(size - 2 * third, bytes + 2 * third, CCmMessageBlock::DONT_DELETE,
                                        size - 2 * third));
    }
    CMmSessionPDUBase type;
    // Both paths share this lambda so that they do the same work. The received data is emptied
    // first, and the type is decoded before the body from the same chain; the || skips the body if
    // the type fails.
    auto decode = [&](AppMediaStreamingData& pdu) {
        pdu.m_recved_data.clear();
        if (type.DecodeType(head) != CM_OK || pdu.Decode(head) != CM_OK) std::abort();
        benchmark::DoNotOptimize(pdu.m_recved_data.data());
    };
    if (reused) {
        decode(*reused);
    } else {
        // The object is built and destroyed inside the timed call, which is the extra cost that
        // reuse:0 shows against reuse:1.
        AppMediaStreamingData fresh;
        decode(fresh);
    }
}

// Splits the capacity the same way Decode209 splits the bytes, with the remainder in the last
// block. The capacities add up to exactly length, so the PDU fills the chain with no room to
// spare. Any count other than 1 gives three blocks.
std::unique_ptr<CCmMessageBlock> EncodeTarget(int blocks, uint32_t length)
{
    if (blocks == 1) return std::make_unique<CCmMessageBlock>(length);
    const uint32_t third = length / 3;
    auto head = std::make_unique<CCmMessageBlock>(third);
    head->Append(new CCmMessageBlock(third));
    head->Append(new CCmMessageBlock(length - 2 * third));
    return head;
}

// range(0): payload bytes; range(1): blocks in the chain; range(2): 1 to reuse the PDU
// object when decoding.
void BM_Pdu209Encode(benchmark::State& state)
{
    const int64_t size = state.range(0);
    const uint32_t pduLength = k209Fixed + uint32_t(size);
    const int blocks = int(state.range(1));
    AppMediaStreamingData pdu = Make209(size);
    auto block = EncodeTarget(blocks, pduLength);
    // Created after the PDU and the target exist, so their setup allocations come before the
    // counter. The other benchmarks here keep the same order.
    AllocationCounter allocations(state);
    for (auto _ : state) {
        // Without this the second iteration would meet blocks already filled by the first.
        Rewind(*block);
        if (pdu.Encode(*block) != CM_OK) std::abort();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * pduLength);
}

void BM_Pdu209Decode(benchmark::State& state)
{
    const int64_t size = state.range(0);
    const uint32_t pduLength = k209Fixed + uint32_t(size);
    const int blocks = int(state.range(1));
    AppMediaStreamingData reused;
    AppMediaStreamingData pdu = Make209(size);
    // The PDU is encoded once, before the timing, into a single block. Decode209 then lays its one
    // or three blocks over these bytes, so encoded has to stay alive through the loop.
    CCmMessageBlock encoded(pduLength);
    if (pdu.Encode(encoded) != CM_OK) std::abort();
    const char* bytes = encoded.GetTopLevelReadPtr();
    AllocationCounter allocations(state);
    for (auto _ : state) Decode209(bytes, pduLength, blocks, state.range(2) ? &reused : nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * pduLength);
}

// Encoding always goes into one contiguous block here; the blocks argument changes only how
// Decode209 splits the result.
void BM_Pdu209EncodeDecode(benchmark::State& state)
{
    const int64_t size = state.range(0);
    const uint32_t pduLength = k209Fixed + uint32_t(size);
    const int blocks = int(state.range(1));
    AppMediaStreamingData pdu = Make209(size);
    AppMediaStreamingData reused;
    CCmMessageBlock block(pduLength);
    AllocationCounter allocations(state);
    for (auto _ : state) {
        Rewind(block);
        if (pdu.Encode(block) != CM_OK) std::abort();
        Decode209(std::as_const(block).GetTopLevelReadPtr(), pduLength, blocks, state.range(2) ? &reused : nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * pduLength);
}

void BM_Raw209EncodeDecode(benchmark::State& state)
{
    const int64_t size = state.range(0);
    const uint32_t pduLength = k209Fixed + uint32_t(size);
    std::vector<unsigned char> buffer(pduLength);
    Raw209 in{0, 1, 4, 0x0203, 0x20500007, 0x40500002, 0x20500009, 0, 0, 9, {}};
    Raw209 out{};
    // Room for the whole payload up front, so that the baseline keeps its buffer across
    // iterations.
    out.data.reserve(size_t(size));
    const std::string& payload = Payload(size);
    AllocationCounter allocations(state);
    for (auto _ : state) {
        RawEncode209(buffer.data(), in, payload);
        benchmark::ClobberMemory();
        RawDecode209(buffer.data(), buffer.size(), out);
        benchmark::DoNotOptimize(out.data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * pduLength);
}

void BM_Raw209Encode(benchmark::State& state)
{
    const int64_t size = state.range(0);
    std::vector<unsigned char> buffer(k209Fixed + uint32_t(size));
    Raw209 in{0, 1, 4, 0x0203, 0x20500007, 0x40500002, 0x20500009, 0, 0, 9, {}};
    AllocationCounter allocations(state);
    for (auto _ : state) {
        RawEncode209(buffer.data(), in, Payload(size));
        benchmark::ClobberMemory();
    }
}

void BM_Raw209Decode(benchmark::State& state)
{
    const int64_t size = state.range(0);
    std::vector<unsigned char> buffer(k209Fixed + uint32_t(size));
    // The buffer is filled once before the loop, so only decoding is timed.
    RawEncode209(buffer.data(), Raw209{0, 1, 4, 0x0203, 0x20500007, 0x40500002, 0x20500009, 0, 0, 9, {}},
                 Payload(size));
    Raw209 out{};
    out.data.reserve(size_t(size));
    AllocationCounter allocations(state);
    for (auto _ : state) {
        RawDecode209(buffer.data(), buffer.size(), out);
        benchmark::DoNotOptimize(out.data.data());
    }
}

// 72 with 10 packets of 100 bytes.
std::vector<unsigned char> Voip72()
{
    // The head is 1+1+4+1+8+4+4 = 23 bytes, and each packet takes a 4-byte length plus 100 bytes,
    // which makes 23 + 1040 = 1063 bytes in all.
    std::vector<unsigned char> bytes(1 + 1 + 4 + 1 + 8 + 4 + 4 + 10 * 104);
    unsigned char* p = Put(bytes.data(), 72, 1);
    p = Put(p, 10, 1);
    p = Put(p, 0x20500007, 4);
    // These 17 bytes are skipped and stay zero, because the vector starts zero-filled.
    p += 1 + 8 + 4 + 4;
    for (int i = 0; i < 10; ++i) {
        p = Put(p, 100, 4);
        std::memset(p, 'a' + i, 100);
        p += 100;
    }
    return bytes;
}

void BM_Pdu72Decode(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = Voip72();
    std::string packet;
    packet.reserve(100);
    AllocationCounter allocations(state);
    for (auto _ : state) {
        CCmMessageBlock view(uint32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()),
                             CCmMessageBlock::DONT_DELETE, uint32_t(bytes.size()));
        CMmSessionPDUBase type;
        CMmVOIPDataCombinedPDUQ58 pdu;
        if (type.DecodeType(view) != CM_OK || pdu.Decode(view) != CM_OK) std::abort();
        // Starts at 1 only to enter the loop. GetPacket then updates it, and the loop ends once it
        // reports 0.
        unsigned char left = 1;
        size_t total = 0;
        while (left > 0) {
            if (pdu.GetPacket(packet, &left) != CM_OK) std::abort();
            total += packet.size();
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_Raw72Decode(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = Voip72();
    std::string packet;
    packet.reserve(100);
    AllocationCounter allocations(state);
    for (auto _ : state) {
        const unsigned char* p = bytes.data();
        const unsigned char* end = p + bytes.size();
        if (bytes.size() < 24 || Get(p, 1) != 72) std::abort();
        // The top bit is masked off, so the count ranges from 0 to 127; the 10 written by Voip72
        // is unchanged.
        unsigned count = unsigned(Get(p, 1)) & 0x7F;
        // Skips 21 bytes; with the type and the count already read, p stands at offset 23, on the
        // first packet's length.
        p += 4 + 1 + 8 + 4 + 4;
        size_t total = 0;
        while (count-- > 0) {
            // The length field is checked before it is read, and the length itself before the
            // bytes are copied, so a bad length aborts instead of reading past the end.
            if (end - p < 4) std::abort();
            const size_t length = Get(p, 4);
            if (size_t(end - p) < length) std::abort();
            packet.assign(reinterpret_cast<const char*>(p), length);
            p += length;
            total += packet.size();
        }
        benchmark::DoNotOptimize(total);
    }
}

// 25 with 1,000 roster records named "user0000".."user0999", without media.
constexpr uint32_t kRosters = 1000;
// 31 bytes per record, 8 of them the name. Roster25 must write exactly this many per record, since
// it sizes the buffer as 14 + 1000 * 31 = 31014 bytes.
constexpr uint32_t kRosterLength = 4 + 4 + 4 + 4 + 2 + 8 + 4 + 1;

std::vector<unsigned char> Roster25()
{
    std::vector<unsigned char> bytes(1 + 1 + 4 + 4 + 4 + kRosters * kRosterLength);
    unsigned char* p = Put(bytes.data(), 25, 1);
    p = Put(p, 1, 1);
    p = Put(p, 0x20500007, 4);
    p = Put(p, 0, 4);
    p = Put(p, kRosters, 4);
    for (uint32_t i = 0; i < kRosters; ++i) {
        p = Put(p, i, 4);
        p = Put(p, i + 1, 4);
        p = Put(p, i + 2, 4);
        p = Put(p, 0x40500000 + i, 4);
        p = Put(p, 8, 2);
        // Eight characters and the terminating zero. The modulo keeps the number to four digits so
        // that the name always fits, and only the eight characters are copied to the wire.
        char name[9];
        std::snprintf(name, sizeof(name), "user%04u", i % 10000);
        std::memcpy(p, name, 8);
        p += 8;
        p = Put(p, 1, 4);
        p = Put(p, 0, 1);
    }
    return bytes;
}

void BM_Pdu25Decode(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = Roster25();
    AllocationCounter allocations(state);
    for (auto _ : state) {
        CCmMessageBlock view(uint32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()),
                             CCmMessageBlock::DONT_DELETE, uint32_t(bytes.size()));
        CMmSessionPDUBase type;
        CMmRosterChangePDUResponse pdu;
        // The count check makes sure that a decode which succeeds but yields fewer records is not
        // timed as a full one.
        if (type.DecodeType(view) != CM_OK || pdu.Decode(view) != CM_OK || pdu.GetRosterCount() != kRosters)
            std::abort();
        benchmark::DoNotOptimize(pdu.GetRosterList());
    }
}

struct RawRoster {
    uint32_t node, ticketUser, ticketSite, user, role;
    std::string name;
    uint8_t media;
};

void BM_Raw25Decode(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = Roster25();
    std::vector<RawRoster> rosters(kRosters);
    // The names have 8 characters, so with this reserve and the vector sized above, the raw loop
    // writes into memory it already has.
    for (RawRoster& r : rosters) r.name.reserve(16);
    AllocationCounter allocations(state);
    for (auto _ : state) {
        const unsigned char* p = bytes.data();
        const unsigned char* end = p + bytes.size();
        if (bytes.size() < 14 || Get(p, 1) != 25) std::abort();
        // Skips 9 bytes after the type byte, which puts p at offset 10, on the record count; the
        // records begin at offset 14.
        p += 1 + 4 + 4;
        const uint32_t count = uint32_t(Get(p, 4));
        // 23 is the size of a record with an empty name, 31 - 8. Multiplying in 64 bits keeps a
        // huge count from wrapping round to a small product, and the second test keeps rosters[i]
        // in range.
        if (uint64_t(count) * 23 > uint64_t(end - p) || count > rosters.size()) std::abort();
        for (uint32_t i = 0; i < count; ++i) {
            RawRoster& r = rosters[i];
            // Covers the four 4-byte ids and the 2-byte name length read next.
            if (end - p < 18) std::abort();
            r.node = uint32_t(Get(p, 4));
            r.ticketUser = uint32_t(Get(p, 4));
            r.ticketSite = uint32_t(Get(p, 4));
            r.user = uint32_t(Get(p, 4));
            const size_t length = Get(p, 2);
            // The extra 5 bytes are the role (4) and the media byte (1) that follow the name.
            if (size_t(end - p) < length + 5) std::abort();
            r.name.assign(reinterpret_cast<const char*>(p), length);
            p += length;
            r.role = uint32_t(Get(p, 4));
            r.media = uint8_t(Get(p, 1));
            // Only records without media are handled: nothing here reads media data, so a nonzero
            // byte would leave p at the wrong place for the next record.
            if (r.media) std::abort();
        }
        benchmark::DoNotOptimize(rosters.data());
    }
}

BENCHMARK(BM_Pdu209Encode)->ArgsProduct({{60, 200, 1200}, {1, 3}})->ArgNames({"payload", "blocks"});
BENCHMARK(BM_Raw209Encode)->ArgsProduct({{60, 200, 1200}})->ArgNames({"payload"});
// Twelve runs: three sizes, two chain lengths, fresh or reused object. The argument names become
// part of each run's name, such as BM_Pdu209Decode/payload:60/blocks:1/reuse:0, which Pairs spells
// out, so rename them in both places.
BENCHMARK(BM_Pdu209Decode)->ArgsProduct({{60, 200, 1200}, {1, 3}, {0, 1}})->ArgNames({"payload", "blocks", "reuse"});
BENCHMARK(BM_Raw209Decode)->ArgsProduct({{60, 200, 1200}})->ArgNames({"payload"});
BENCHMARK(BM_Pdu209EncodeDecode)
    ->ArgsProduct({{60, 200, 1200}, {1, 3}, {0, 1}})
    ->ArgNames({"payload", "blocks", "reuse"});
BENCHMARK(BM_Raw209EncodeDecode)->ArgsProduct({{60, 200, 1200}})->ArgNames({"payload"});
BENCHMARK(BM_Pdu72Decode);
BENCHMARK(BM_Raw72Decode);
BENCHMARK(BM_Pdu25Decode);
BENCHMARK(BM_Raw25Decode);

// 209 in one block, as a handler decodes (a fresh object) and into a reused one, against
// the raw loop, which keeps its buffer: at most 2.5x at every size. The rest is reported.
std::vector<peer_ratio::Pair> Pairs()
{
    std::vector<peer_ratio::Pair> pairs;
    for (int64_t size : kSizes) {
        const std::string at = "/payload:" + std::to_string(size);
        for (const char* reuse : {"/reuse:1", "/reuse:0"})
            pairs.push_back({"BM_Pdu209EncodeDecode" + at + "/blocks:1" + reuse, "BM_Raw209EncodeDecode" + at, 2.5});
        // A goal of 0 means the ratio is reported without a limit.
        pairs.push_back({"BM_Pdu209EncodeDecode" + at + "/blocks:3/reuse:1", "BM_Raw209EncodeDecode" + at, 0});
        pairs.push_back({"BM_Pdu209Encode" + at + "/blocks:1", "BM_Raw209Encode" + at, 0});
        pairs.push_back({"BM_Pdu209Decode" + at + "/blocks:1/reuse:1", "BM_Raw209Decode" + at, 0});
    }
    pairs.push_back({"BM_Pdu72Decode", "BM_Raw72Decode", 0});
    pairs.push_back({"BM_Pdu25Decode", "BM_Raw25Decode", 0});
    return pairs;
}

}  // namespace

int main(int argc, char** argv)
{
    return peer_ratio::Main(argc, argv, Pairs());
}
