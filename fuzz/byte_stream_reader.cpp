// The byte-stream reader over arbitrary chained blocks. The input is a small header
// that cuts the rest into blocks (some over borrowed bytes, some with consumed bytes in
// front), then a script of reads run against the chain; the chain's accounting is
// checked after every step.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dorn/byte_stream.h"
#include "dorn/crc16.h"
#include "dorn/trace.h"
#include "fuzz_input.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::Input;

// Builds the chain: up to 8 blocks, each block's share of the bytes and its kind from
// one header byte.
CCmMessageBlock* BuildChain(Input& in, std::vector<uint8_t>& backing, size_t scriptLength)
{
    size_t blocks = in.Next() % 8 + 1;
    std::vector<uint8_t> kinds;
    for (size_t i = 0; i < blocks; ++i) kinds.push_back(in.Next());
    size_t payload = in.size > scriptLength ? in.size - scriptLength : 0;
    backing.assign(in.data, in.data + payload);
    in.data += payload;
    in.size -= payload;

    CCmMessageBlock* head = nullptr;
    size_t at = 0;
    for (size_t i = 0; i < blocks; ++i) {
        size_t left = backing.size() - at;
        size_t take = i + 1 == blocks ? left : std::min(left, static_cast<size_t>(kinds[i] & 0x1F));
        const char* bytes = reinterpret_cast<const char*>(backing.data() + at);
        auto length = static_cast<uint32_t>(take);
        CCmMessageBlock* mb = nullptr;
        if (kinds[i] & 0x20) {
            mb = new CCmMessageBlock(length, bytes, CCmMessageBlock::DONT_DELETE, length);
        } else {
            // Some owned blocks keep space after their bytes.
            mb = new CCmMessageBlock(length + ((kinds[i] & 0x80) ? 3 : 0));
            Check(mb->Write(bytes, length) == CM_OK);
        }
        // Consumed bytes in front: the stream must start at the read pointer.
        if (kinds[i] & 0x40) mb->AdvanceTopLevelReadPtr(std::min<uint32_t>(length, 1));
        if (head)
            head->Append(mb);
        else
            head = mb;
        at += take;
    }
    return head;
}

template <class T>
uint32_t ReadOne(CCmByteStreamNetwork& is)
{
    T value = 0;
    is >> value;
    return sizeof(T);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        set_external_trace_mask(-1);
        return true;
    }();
    (void)quiet;

    Input in{data, size};
    size_t scriptLength = in.Next() % 32;
    std::vector<uint8_t> backing;
    CCmMessageBlock* chain = BuildChain(in, backing, scriptLength);

    CCmByteStreamNetwork is(*chain);
    for (size_t step = 0; step < scriptLength; ++step) {
        uint32_t before = chain->GetChainedLength();
        bool wasGood = is.GetResultRead() == CM_OK;
        uint32_t consumed = 0;
        static constexpr uint32_t (*kIntegers[])(CCmByteStreamNetwork&) = {
            ReadOne<uint8_t>, ReadOne<uint16_t>, ReadOne<uint32_t>, ReadOne<uint64_t>};
        switch (uint8_t op = in.Next() % 9) {
            case 0:
            case 1:
            case 2:
            case 3:
                consumed = kIntegers[op](is);
                break;
            case 4: {
                CCmString text("x");
                is >> text;
                Check(text.size() < 0xFFFF);
                if (is.GetResultRead() == CM_OK)
                    Check(text == "x" || text.size() + 2 == before - chain->GetChainedLength());
                continue;
            }
            case 5: {
                uint8_t buffer[64];
                consumed = in.Next() % sizeof(buffer);
                is.Read(buffer, consumed);
                break;
            }
            case 6: {
                // A duplicate reads the same bytes as the original.
                CCmMessageBlock* dup = chain->DuplicateChained();
                Check(dup && dup->GetChainedLength() == before);
                CCmString bytes = chain->FlattenChained();
                Check(dup->FlattenChained() == bytes);
                // Writing into the duplicate, even over its last bytes, leaves the original.
                if (dup->GetTopLevelLength() > 0 && in.Next() % 2) dup->RetreatTopLevelWritePtr(1);
                dup->Write("zz", 2);
                Check(chain->FlattenChained() == bytes);
                dup->DestroyChained();
                continue;
            }
            case 7: {
                uint16_t crc = 0;
                uint32_t length = in.Next();
                Check((CalcCRC16_m(crc, *chain, length) == CM_OK) == (length <= before));
                continue;
            }
            case 8: {
                uint8_t peeked[16];
                uint32_t offset = in.Next() % 32;
                CmResult rv = chain->Peek(peeked, sizeof(peeked), offset);
                Check((rv == CM_OK) == (offset + sizeof(peeked) <= before));
                Check(chain->GetChainedLength() == before);
                continue;
            }
        }
        // A read either took exactly its bytes or nothing at all.
        uint32_t after = chain->GetChainedLength();
        if (wasGood && is.GetResultRead() == CM_OK)
            Check(after + consumed == before);
        else
            Check(after == before);
        Check(chain->FlattenChained().size() == after);
    }
    chain->DestroyChained();
    return 0;
}
