// The flat byte stream's reader over any bytes, driven by a script of reads, peeks and
// seeks and checked against a plain model of its position and high-water mark. A writer
// then takes the same bytes in pieces and must hold them in order.
#include <torvel/dvoutil/byte_stream_util.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::Input;

// The stream and this model take the same steps, and after each one position, size, remaining
// count and end flag must agree. The input gives two header bytes, then the script, then the
// stream's content. The script is used twice: first as operations for the reader, then as piece
// sizes for a writer that starts small and must end up holding the whole content.
struct Model {
    int length;
    int position = 0;
    int highWater = 0;
};

// A short read fills only the leading bytes, and the swap then reverses the full width. With AA BB
// left, a swapped uint32_t read must give 5A 5A BB AA; with nothing left the value keeps its 5A
// fill.
template <class T>
void ReadInteger(dvoutil::ByteStreamUtil& s, Model& m, const std::vector<uint8_t>& bytes, bool swap)
{
    T value;
    std::memset(&value, 0x5A, sizeof(value));
    T before = value;
    s >> value;
    const int k = std::min<int>(sizeof(T), m.length - m.position);
    uint8_t expected[sizeof(T)];
    std::memcpy(expected, &before, sizeof(T));
    if (k > 0) {
        std::memcpy(expected, bytes.data() + m.position, static_cast<size_t>(k));
        if (swap) std::reverse(expected, expected + sizeof(T));
    }
    Check(std::memcmp(&value, expected, sizeof(T)) == 0);
    m.position += k;
    m.highWater = std::max(m.highWater, m.position);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, size};
    const size_t scriptLength = in.Next() % 48;
    const bool swap = in.Next() & 1;
    // A step takes at most three bytes (operation, count or offset, peek flag or origin), so
    // integer reads, which take one, let more steps fit.
    const size_t script = std::min(scriptLength * 3, in.size);
    const uint8_t* steps = in.data;
    std::vector<uint8_t> bytes(in.data + script, in.data + in.size);
    Input ops{steps, script};

    dvoutil::ByteStreamUtil s(bytes.data(), static_cast<int>(bytes.size()), false, swap);
    // Over no bytes at all the stream has no buffer, and no seek succeeds.
    const bool buffered = s.getBuffer() != nullptr;
    Model m{static_cast<int>(bytes.size())};
    while (ops.size > 0) {
        switch (ops.Next() % 8) {
            case 0: ReadInteger<uint8_t>(s, m, bytes, false); break;
            case 1: ReadInteger<int16_t>(s, m, bytes, swap); break;
            case 2: ReadInteger<uint32_t>(s, m, bytes, swap); break;
            case 3: ReadInteger<int64_t>(s, m, bytes, swap); break;
            case 4:
            case 5: {
                uint8_t out[64];
                // The remainder keeps the sign and stays within -64 to 64, so out is never
                // overrun: -128 gives -63, and a count of zero or less must read nothing.
                const int count = static_cast<int8_t>(ops.Next()) % 65;
                const bool peek = ops.Next() & 1;
                const int got = peek ? s.peek(out, count) : s.read(out, count);
                const int k = count <= 0 ? 0 : std::min(count, m.length - m.position);
                Check(got == k);
                Check(k == 0 || std::memcmp(out, bytes.data() + m.position, static_cast<size_t>(k)) == 0);
                if (!peek) m.position += k;
                m.highWater = std::max(m.highWater, m.position);
                break;
            }
            default: {
                const int offset = static_cast<int8_t>(ops.Next());
                const int origin = ops.Next() % 4;
                // Origin 3 shares the end as its base but must be refused. With length 10 and
                // position 4, offset -5 fails from origin 0 (-1) and lands on 5 from origin 2.
                const int base = origin == 0 ? m.position : origin == 1 ? 0 : m.length;
                const int target = base + offset;
                const bool ok = buffered && origin < 3 && target >= 0 && target <= m.length;
                Check(s.seek(offset, origin) == ok);
                if (ok) m.position = target;
                // Seeking back never lowers the mark, which getSize must report.
                m.highWater = std::max(m.highWater, m.position);
                break;
            }
        }
        Check(s.tell() == m.position);
        Check(s.getSize() == m.highWater);
        Check(s.getRemaining() == m.length - m.position);
        Check(s.isEnd() == (m.position == m.length));
        Check(s.write(bytes.data(), 1) == 0);
    }

    // The writer: the same bytes in pieces of the script's sizes, growing from 1 byte.
    dvoutil::ByteStreamUtil w(1, swap);
    size_t at = 0;
    Input pieces{steps, script};
    while (at < bytes.size()) {
        // Adding 1 makes every pass advance, so the loop ends whatever the script holds.
        const size_t piece = std::min<size_t>(bytes.size() - at, pieces.Next() % 17 + 1);
        Check(w.write(bytes.data() + at, static_cast<int>(piece)) == static_cast<int>(piece));
        at += piece;
        Check(w.getRemaining() > 0);
    }
    Check(w.getSize() == static_cast<int>(bytes.size()));
    Check(bytes.empty() || std::memcmp(w.getBuffer(), bytes.data(), bytes.size()) == 0);
    return 0;
}
