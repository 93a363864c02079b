#pragma once

// Framing of packaged connections on streams: each PDU travels as a 4-byte big-endian
// length and the PDU. The decoder never trusts a length from the wire: a length above
// the limit stops the stream instead of allocating for it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dorn/result.h"
#include "vq/vq_export.h"

namespace vq {

constexpr uint32_t kMaxFrameLength = 1u << 20;  // 1 MiB
constexpr size_t kFrameHeaderLength = 4;

inline void EncodeFrameHeader(uint32_t aLength, unsigned char aOut[kFrameHeaderLength])
{
    aOut[0] = static_cast<unsigned char>(aLength >> 24);
    aOut[1] = static_cast<unsigned char>(aLength >> 16);
    aOut[2] = static_cast<unsigned char>(aLength >> 8);
    aOut[3] = static_cast<unsigned char>(aLength);
}

class VQ_API CCmFrameDecoder {
public:
    // Takes the next bytes of the stream. For each complete frame aOnFrame(data, length)
    // runs; it returns false to stop (the rest stays unread). The result is 0, or the
    // network result that ends the stream (bad length; a TLS record on a plain stream).
    template <class OnFrame>
    CmResult Feed(const char* aData, size_t aLength, OnFrame&& aOnFrame)
    {
        if (m_error) return m_error;
        while (aLength > 0) {
            if (m_header < kFrameHeaderLength) {
                size_t take = kFrameHeaderLength - m_header;
                if (take > aLength) take = aLength;
                for (size_t i = 0; i < take; ++i) m_headerBytes[m_header++] = static_cast<unsigned char>(aData[i]);
                aData += take;
                aLength -= take;
                if (m_header < kFrameHeaderLength) break;
                if (CmResult rv = CheckHeader()) return rv;
                if (m_need == 0) {
                    m_header = 0;
                    if (!aOnFrame("", size_t(0))) return 0;
                    continue;
                }
            }
            // Whole frames straight from the input; partial ones are gathered.
            if (m_body.empty() && aLength >= m_need) {
                const char* frame = aData;
                size_t length = m_need;
                aData += length;
                aLength -= length;
                m_header = 0;
                if (!aOnFrame(frame, length)) return 0;
                continue;
            }
            size_t take = m_need - m_body.size();
            if (take > aLength) take = aLength;
            m_body.append(aData, take);
            aData += take;
            aLength -= take;
            if (m_body.size() == m_need) {
                std::string frame;
                frame.swap(m_body);
                m_header = 0;
                if (!aOnFrame(frame.data(), frame.size())) return 0;
            }
        }
        return 0;
    }

    // Bytes of an unfinished frame held back.
    size_t Pending() const { return m_header + m_body.size(); }
    void Reset();
    // Whether the decoder expects TLS-alert detection (plain packaged streams).
    void SetPlainStream(bool aPlain) { m_bPlain = aPlain; }

private:
    CmResult CheckHeader();

    unsigned char m_headerBytes[kFrameHeaderLength] = {};
    size_t m_header = 0;
    uint32_t m_need = 0;
    std::string m_body;
    CmResult m_error = 0;
    bool m_bPlain = false;
};

}  // namespace vq
