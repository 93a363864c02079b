// The CB token verifier over arbitrary tokens, as texts and as Base64 of raw records; a
// token made for the fuzzed ids must verify for them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base64_algorithm.h"
#include "security/cb_token_format.h"
#include "security/crypto.h"

namespace {

// Each input exercises the verifier twice. Three bytes become the ids and the fourth carries
// flags; what follows goes to Verify as it stands or after Base64 encoding, and that result is
// left unchecked. Then a token is made for the same ids by the same shared verifier and must
// verify, or the process aborts.
void Check(bool condition)
{
    if (!condition) std::abort();
}

CMediaCBTokenFormat& Verifier()
{
    // Built on the first call and reused by later inputs, so the keys are loaded once.
    static CMediaCBTokenFormat* verifier = [] {
        auto* v = new CMediaCBTokenFormat;
        v->UpdateSharedKey({{1, "key-one"}, {2, ""}, {-1, "key-minus-one"}});
        return v;
    }();
    return *verifier;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    const uint32_t site = data[0], conf = data[1], user = data[2];
    const uint8_t* rest = data + 4;
    const uint32_t restSize = static_cast<uint32_t>(size - 4);
    CMediaCBTokenFormat& verifier = Verifier();
    if (data[3] & 1) {
        uint8_t* text = nullptr;
        uint32_t length = 0;
        if (CCmBase64Algorithm::Encode(rest, restSize, text, length) == 0) {
            verifier.Verify(text, length, site, conf, user);
            ICmCrypto::Free(text);
        }
    } else {
        verifier.Verify(rest, restSize, site, conf, user);
    }
    CCmString token;
    // Bit 1 picks the key version, independently of bit 0: 3 means Base64 input and version 1.
    const int32_t version = data[3] & 2 ? 1 : -1;
    Check(verifier.Make(site, conf, user, version, version == 1 ? "key-one" : "key-minus-one", token) == 0);
    Check(verifier.Verify(reinterpret_cast<const uint8_t*>(token.data()), uint32_t(token.size()), site, conf, user) == 0);
    return 0;
}
