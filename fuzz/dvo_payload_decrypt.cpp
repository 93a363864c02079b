// Arbitrary payloads through both key sizes' dencrypt and the text decrypt. What dencrypt
// opens encrypts back to the same bytes (zero IV, so CBC is deterministic); the text form
// reaches the unwrap, since the private key folder holds the first container's pair.
#include <torvel/dvoutil/encryption_util.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "key_folder.h"

using fuzzsupport::Check;

namespace {

struct Setup {
    fuzzsupport::TempKeyFolder folder{"torvel-fuzz-payload"};
    std::unique_ptr<dvoutil::EncryptionUtil> utils[2] = {
        std::make_unique<dvoutil::EncryptionUtil>(u"aes", u"fuzz"),
        std::make_unique<dvoutil::EncryptionUtil>(u"aes128", u"fuzz"),
    };
    Setup() { Check(!utils[0]->encrypt(u"makes the pair").empty()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size > (1u << 16)) return 0;
    const int length = static_cast<int>(size);
    for (auto& util : setup.utils) {
        const dvoutil::SharedBytes plain = util->dencrypt(data, length);
        if (!plain.data) continue;
        Check(size % 16 == 0 && plain.length < size);
        if (plain.length == 0) {
            Check(size == 16);  // one block of padding alone
            continue;
        }
        const dvoutil::SharedBytes again = util->encrypt(plain.data.get(), static_cast<int>(plain.length));
        Check(again.length == size && std::memcmp(again.data.get(), data, size) == 0);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (auto& util : setup.utils) util->decrypt(text);
    return 0;
}
