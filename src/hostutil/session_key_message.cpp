/*
 * Splits and builds the length-prefixed message that carries a wrapped key beside its ciphertext.
 * The reader copies nothing: its result points into the caller's buffer, which must outlive it.
 */
#include "hostutil/session_key_message.h"

#include <torvel/dvoutil/byte_stream_util.h>

#include <limits>

#include "dvoutil/base64.h"

namespace dvoutil::detail {

std::optional<SessionKeyMessage> readSessionKeyMessage(const uint8_t* data, uint32_t length)
{
    // The stream reads short at the end and leaves its target alone, so both start at 0
    // and the header must be there whole.
    if (data == nullptr || length < 8 || length > static_cast<uint32_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    ByteStreamUtil reader(const_cast<uint8_t*>(data), static_cast<int>(length), false, false);
    uint32_t blobLength = 0;
    uint32_t totalLength = 0;
    reader >> blobLength >> totalLength;
    // Summed in 64 bits, because a B of 0xFFFFFFFF would wrap to 7 in 32 bits and pass the check.
    // With B = 32 and T = 58 the ciphertext starts at 40 and has 18 bytes.
    const uint64_t head = 8 + uint64_t{blobLength};
    if (head > totalLength || totalLength > length) return std::nullopt;
    return SessionKeyMessage{data + 8, blobLength, data + head, static_cast<uint32_t>(totalLength - head)};
}

std::string writeSessionKeyMessage(std::string_view blob, std::string_view ciphertext)
{
    const uint64_t total = 8 + uint64_t{blob.size()} + ciphertext.size();
    if (total > static_cast<uint64_t>(std::numeric_limits<int>::max())) return {};
    ByteStreamUtil writer(1024, false);
    writer << static_cast<uint32_t>(blob.size()) << static_cast<uint32_t>(total);
    writer.write(reinterpret_cast<const uint8_t*>(blob.data()), static_cast<int>(blob.size()));
    writer.write(reinterpret_cast<const uint8_t*>(ciphertext.data()), static_cast<int>(ciphertext.size()));
    // If the stream holds another size than the header announces, the result is empty rather than
    // a message with a wrong T.
    if (writer.getSize() != static_cast<int>(total)) return {};
    return base64Encode(writer.getBuffer(), static_cast<size_t>(writer.getSize()));
}

}  // namespace dvoutil::detail
