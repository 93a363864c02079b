// Wrapped session keys from a peer, in both exchanges (RSA-OAEP and PEM PKCS#7): whatever
// the bytes, the unwrap yields a key of a length the wrapping can hold, or fails and hands
// out no buffer. The first input byte picks the exchange; with its second bit set the rest
// is also wrapped for the client's own certificate and must unwrap back to itself.
#include <cstdint>
#include <cstring>

#include "crypto_fuzz.h"
#include "fuzz_pki.h"
#include "security/crypto.h"

namespace {

using crypto_fuzz::Check;
using crypto_fuzz::Output;

ICmCrypto& Client()
{
    static ICmCrypto* client = [] {
        ICmCrypto* c = crypto_fuzz::NewService();
        Check(c->Init(fuzz_pki::kCaCert, fuzz_pki::kClientCert, fuzz_pki::kClientKey, "") == 0);
        return c;
    }();
    return *client;
}

// The most a 1024-bit RSA-OAEP (SHA-1) block holds.
constexpr int32_t kMaxOaepKey = 128 - 2 * 20 - 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const bool pkcs7 = data[0] & 1;
    const bool roundTrip = data[0] & 2;
    ICmCrypto& client = Client();
    Check(client.SetMode(pkcs7 ? ICmCrypto::CRYPTO_TYPE_PKCS7 : ICmCrypto::CRYPTO_TYPE_RSA_OAEP) == 0);
    const uint8_t* wrapped = data + 1;
    const auto length = static_cast<int32_t>(size - 1);

    Output key;
    if (client.DecryptSessionKey(wrapped, length, key.data, key.length) == 0) {
        Check(key.data != nullptr && key.length > 0);
        Check(pkcs7 ? key.length <= length : key.length <= kMaxOaepKey);
    } else {
        Check(key.data == nullptr);
    }

    if (!roundTrip) return 0;
    const int32_t keyLength = length < kMaxOaepKey ? length : kMaxOaepKey;
    Output sealed;
    Check(client.EncryptSessionKey(wrapped, keyLength, fuzz_pki::kClientCert, sealed.data, sealed.length) == 0);
    Output opened;
    Check(client.DecryptSessionKey(sealed.data, sealed.length, opened.data, opened.length) == 0);
    Check(opened.length == keyLength && std::memcmp(opened.data, wrapped, size_t(keyLength)) == 0);
    return 0;
}
