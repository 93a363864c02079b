// Symmetric data decryption of the crypto service over arbitrary data, keys and IVs: it
// never reads or writes outside the buffers it is given, a block decryption into the
// caller's buffer gives what an allocated one does, and what is encrypted decrypts back.
// Input: a byte of flags, a byte of key length, the key, 16 IV bytes, then the data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto_fuzz.h"
#include "security/crypto.h"

namespace {

using crypto_fuzz::Check;
using crypto_fuzz::Output;

ICmCrypto& Service()
{
    static ICmCrypto* service = crypto_fuzz::NewService();
    return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const bool stream = flags & 1;
    const bool withIv = flags & 2;
    const bool intoCaller = flags & 4;
    const bool viaStatic = flags & 8;
    const size_t keyLength = data[1] % 40;  // also lengths that are no AES key
    if (size < 2 + keyLength + 16) return 0;
    const uint8_t* key = data + 2;
    const uint8_t* iv = key + keyLength;
    const uint8_t* in = iv + 16;
    const auto inLength = static_cast<int32_t>(size - 2 - keyLength - 16);
    // The data lives in its own buffer, so that a read past it is seen.
    std::vector<uint8_t> input(in, in + inLength);
    const uint8_t* inData = input.empty() ? iv : input.data();  // never null, as a host passes it
    const int32_t ivLength = withIv ? 16 : (flags >> 4);

    auto crypt = [&](const uint8_t* source, int32_t length, int32_t encrypt, Output& out) {
        if (viaStatic)
            return ICmCrypto::CryptoDataEx(source, length, key, int32_t(keyLength), encrypt, out.data, out.length,
                                           stream, iv, ivLength, ICmCrypto::CRYPTO_TYPE_AES);
        return Service().CryptoData(source, length, key, int32_t(keyLength), encrypt, out.data, out.length, stream,
                                    iv, ivLength);
    };

    const bool validKey = keyLength == 16 || keyLength == 24 || keyLength == 32;
    Output plain;
    const CmResult decrypted = crypt(inData, inLength, 0, plain);
    if (decrypted == 0) {
        Check(validKey && plain.data != nullptr && plain.length == inLength);
        if (!stream && intoCaller) {
            // The caller's buffer of the input length takes the same bytes.
            std::vector<uint8_t> buffer(size_t(inLength) + 1, 0xA5);
            uint8_t* target = buffer.data();
            int32_t length = 0;
            Check(Service().CryptoData(inData, inLength, key, int32_t(keyLength), 0, target, length, 0, iv,
                                       ivLength) == 0);
            Check(target == buffer.data() && length == inLength && buffer[size_t(inLength)] == 0xA5);
            Check(inLength == 0 || std::memcmp(buffer.data(), plain.data, size_t(inLength)) == 0);
        }
    } else {
        Check(plain.data == nullptr);
        Check(!validKey || (!stream && inLength % 16 != 0));
    }

    // Encryption, then decryption, gives the data back (block: completed with zeros).
    Output sealed;
    if (crypt(inData, inLength, 1, sealed) != 0) {
        Check(!validKey);
        return 0;
    }
    Check(validKey && sealed.length >= inLength && (stream ? sealed.length == inLength : sealed.length % 16 == 0));
    std::vector<uint8_t> copy(sealed.data, sealed.data + sealed.length);
    Output opened;
    Check(crypt(copy.empty() ? iv : copy.data(), sealed.length, 0, opened) == 0);
    Check(opened.length == sealed.length);
    Check(inLength == 0 || std::memcmp(opened.data, input.data(), size_t(inLength)) == 0);
    for (int32_t i = inLength; i < opened.length; ++i) Check(opened.data[i] == 0);
    return 0;
}
