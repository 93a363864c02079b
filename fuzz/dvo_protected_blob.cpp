// The protected-blob reader over any bytes, and opening them under a fixed master key of
// a private key folder: the fields lie inside the data and add up to it, and whatever
// opens carries the description the reader saw.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "hostutil/protected_store.h"
#include "key_folder.h"

using fuzzsupport::Check;

namespace {

// The master key 32 x 0x11: the seed "valid" is sealed under it.
struct KeyFolder : fuzzsupport::TempKeyFolder {
    KeyFolder() : TempKeyFolder("torvel-fuzz-blob")
    {
        ::mkdir(keys().c_str(), 0700);
        const std::string file = keys() + "/" + dvoutil::detail::kMasterKeyFile;
        std::ofstream(file, std::ios::binary) << std::string(32, '\x11');
        ::chmod(file.c_str(), 0600);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static KeyFolder folder;
    const auto blob = dvoutil::detail::readProtectedBlob(data, size);
    if (blob) {
        Check(size >= 5 && blob->description.size() == data[4]);
        Check(blob->headLength == 5 + blob->description.size());
        Check(blob->nonce == data + blob->headLength);
        Check(blob->sealed == blob->nonce + dvoutil::detail::kProtectedNonceBytes);
        Check(blob->sealedLength >= dvoutil::detail::kProtectedTagBytes);
        Check(blob->headLength + dvoutil::detail::kProtectedNonceBytes + blob->sealedLength == size);
    }
    std::string description;
    int error = 0;
    const auto plain = dvoutil::detail::unprotect("entropy", data, size, description, error);
    Check(plain.has_value() == (error == 0));
    if (plain) Check(blob && description == blob->description);
    return 0;
}
