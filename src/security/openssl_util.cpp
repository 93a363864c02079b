/*
 * Drains a BIO into a fixed-size heap buffer and either hands that buffer to the caller, who then
 * owns it, or wipes and frees it.
 */
#include "security/openssl_util.h"

#include <openssl/crypto.h>

#include <new>

#include "foundation/session_log.h"

namespace torvel::security {

template <class Byte>
CmResult TakeBioContent(BIO* bio, bool terminated, const char* method, const char* name, Byte*& out,
                        int32_t& length) {
    static_assert(sizeof(Byte) == 1);
    length = 0;
    auto* buffer = new (std::nothrow) Byte[kPemBufferSize]();
    if (buffer == nullptr) {
        TV_CHECK_FAILED(method, name);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    // The spare last byte keeps its initial zero: 4095 bytes still fit a terminated buffer, 4096
    // do not.
    const int32_t capacity = terminated ? kPemBufferSize - 1 : kPemBufferSize;
    bool more = true;
    while (length < capacity) {
        const int n = BIO_read(bio, buffer + length, capacity - length);
        // End of data and a read error both stop the loop; bytes read before then are kept.
        if (n <= 0) {
            more = false;
            break;
        }
        length += n;
    }
    if (more) {
        // Full: anything left means the content is too long.
        uint8_t extra = 0;
        more = BIO_read(bio, &extra, 1) > 0;
    }
    if (length <= 0 || more) {
        OPENSSL_cleanse(buffer, kPemBufferSize);
        delete[] buffer;
        return CM_ERROR_FAILURE;
    }
    out = buffer;
    return CM_OK;
}

// The template body lives here, so a further byte type needs its own instantiation to link.
template CmResult TakeBioContent<char>(BIO*, bool, const char*, const char*, char*&, int32_t&);
template CmResult TakeBioContent<uint8_t>(BIO*, bool, const char*, const char*, uint8_t*&, int32_t&);

}  // namespace torvel::security
