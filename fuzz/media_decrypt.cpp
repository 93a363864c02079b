// Media packet decryption over arbitrary packets in every mode: a packet from the wire
// must never read or write outside its bytes, and what decrypts must be consistent. The
// first input byte picks the mode, the second the clear header length; every input is
// also encrypted and must decrypt back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "security/new_mult_media_encrypt.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

CNewMultMediaEncrypt* Context(uint8_t mode) {
    static CNewMultMediaEncrypt* contexts[4] = {};
    CNewMultMediaEncrypt*& context = contexts[mode % 4];
    if (context == nullptr) {
        static const uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        context = new CNewMultMediaEncrypt;
        const int stream = mode % 4 == 2 ? 1 : 0;
        const uint16_t version = mode % 4 == 3 ? 3 : (mode % 4 == 0 ? 1 : 2);
        // Small buffers, so that growth is exercised too.
        Check(context->Initialize(1, "fuzz", nullptr, 1, 2, 3, stream, 16, iv, 16, version, false) == 0);
    }
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CNewMultMediaEncrypt* context = Context(data[0]);
    const uint32_t header = data[1] % 40;
    const uint8_t* packet = data + 2;
    const uint32_t length = uint32_t(size - 2);

    uint8_t* out = nullptr;
    uint32_t outLength = 0;
    if (context->MultiMediaDataDecrypt(packet, length, &out, &outLength, header) == 0) {
        Check(outLength <= length);
        Check(std::memcmp(out, packet, outLength < header ? outLength : header) == 0);
    }

    uint8_t* sealed = nullptr;
    uint32_t sealedLength = 0;
    Check(context->MultiMediaDataEncrypt(packet, length, &sealed, &sealedLength, header) == 0);
    uint8_t* copy = new uint8_t[sealedLength + 1];
    std::memcpy(copy, sealed, sealedLength);
    Check(context->MultiMediaDataDecrypt(copy, sealedLength, &out, &outLength, header) == 0);
    Check(outLength == length && std::memcmp(out, packet, length) == 0);
    delete[] copy;
    return 0;
}
