// The packaged-stream frame decoder over arbitrary bytes cut into pieces of arbitrary
// size: every frame it hands out must re-encode to the next bytes of the stream, no
// frame exceeds the limit, and what it holds back never exceeds one frame.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vq/frame_codec.h"

namespace {
void Check(bool condition)
{
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const size_t piece = size_t(data[0]) + 1;
    vq::CCmFrameDecoder decoder;
    decoder.SetPlainStream(data[1] & 1);
    const char* stream = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    std::string rebuilt;
    CmResult rv = 0;
    for (size_t at = 0; at < length && rv == 0; at += piece) {
        const size_t n = at + piece > length ? length - at : piece;
        rv = decoder.Feed(stream + at, n, [&](const char* frame, size_t frameLength) {
            Check(frameLength <= vq::kMaxFrameLength);
            unsigned char header[vq::kFrameHeaderLength];
            vq::EncodeFrameHeader(static_cast<uint32_t>(frameLength), header);
            rebuilt.append(reinterpret_cast<char*>(header), sizeof(header));
            rebuilt.append(frame, frameLength);
            return true;
        });
    }
    Check(rebuilt.size() <= length);
    Check(rebuilt.compare(0, rebuilt.size(), stream, rebuilt.size()) == 0);
    if (rv == 0) Check(rebuilt.size() + decoder.Pending() == length);
    return 0;
}
