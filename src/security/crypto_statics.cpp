// The allocating statics of ICmCrypto: digests, HMAC, Base64 and small files. Every output
// is allocated with new[] and released by the caller with ICmCrypto::Free.

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <new>

#include "foundation/base64_algorithm.h"
#include "foundation/session_log.h"
#include "security/crypto.h"
#include "security/fetched_algorithms.h"

namespace {

// ReadFromFile reads at most this much; the outputs of the service are this large too.
constexpr int32_t kFileBufferSize = 4096;

// A zero-filled output, or null after the failed-check line for `expr`.
uint8_t* AllocateOutput(size_t size, std::string_view method, std::string_view expr) {
    // The nothrow form turns a failed allocation into null, which callers report as
    // CM_ERROR_OUT_OF_MEMORY.
    uint8_t* out = new (std::nothrow) uint8_t[size]();
    if (out == nullptr) TV_CHECK_FAILED(method, expr);
    return out;
}

// Common body of MD5 and SHA256. `size` must be the full output size of `md`, because EVP_Digest
// writes that many bytes without being told how large the buffer is. `out` is assigned only on
// success, so a caller has nothing to free after an error.
CmResult AllocatedDigest(const EVP_MD* md, size_t size, std::string_view method,
                         const uint8_t* data, uint32_t length, uint8_t*& out) {
    if (data == nullptr) {
        TV_CHECK_FAILED(method, "lpInData");
        return CM_ERROR_NULL_POINTER;
    }
    uint8_t* digest = AllocateOutput(size, method, "lpOutData");
    if (digest == nullptr) return CM_ERROR_OUT_OF_MEMORY;
    // `md` is null when the algorithm could not be fetched; that counts as a failed digest and not
    // as a bad argument.
    if (md == nullptr || EVP_Digest(data, length, digest, nullptr, md, nullptr) != 1) {
        delete[] digest;
        ERR_clear_error();
        return CM_ERROR_FAILURE;
    }
    out = digest;
    return CM_OK;
}

}  // namespace

// Any non-zero bEncode encodes, and 0 decodes. A null input is refused even with length 0; further
// checks and the output are left to CCmBase64Algorithm.
CmResult ICmCrypto::Base64(const uint8_t* lpInData, uint32_t dwInLength, int32_t bEncode,
                           uint8_t*& lpOutData, uint32_t& dwOutLength) {
    if (lpInData == nullptr) {
        TV_CHECK_FAILED("ICmCrypto::Base64", "lpInData");
        return CM_ERROR_NULL_POINTER;
    }
    return bEncode ? CCmBase64Algorithm::Encode(lpInData, dwInLength, lpOutData, dwOutLength)
                   : CCmBase64Algorithm::Decode(lpInData, dwInLength, lpOutData, dwOutLength);
}

// The result is always 16 bytes, which is why there is no length output.
CmResult ICmCrypto::MD5(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData) {
    return AllocatedDigest(torvel::security::FetchedMd5(), 16, "ICmCrypto::MD5", lpInData,
                           dwInLength, lpOutData);
}

// The result is always 32 bytes, so the length is not reported here either.
CmResult ICmCrypto::SHA256(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData) {
    return AllocatedDigest(torvel::security::FetchedSha256(), 32, "ICmCrypto::SHA256", lpInData,
                           dwInLength, lpOutData);
}

// The key may have any length, 0 included, but its pointer must not be null. Both outputs are
// written only after the MAC has succeeded.
CmResult ICmCrypto::HMacSha256(const uint8_t* lpInData, uint32_t dwInLength, const uint8_t* lpKey,
                               uint32_t dwKeyLength, uint8_t*& lpOutData, uint32_t& dwOutLength) {
    constexpr std::string_view kMethod = "ICmCrypto::HMacSha256";
    if (lpInData == nullptr) {
        TV_CHECK_FAILED(kMethod, "lpInData");
        return CM_ERROR_NULL_POINTER;
    }
    if (lpKey == nullptr) {
        TV_CHECK_FAILED(kMethod, "lpKey");
        return CM_ERROR_NULL_POINTER;
    }
    uint8_t* mac = AllocateOutput(32, kMethod, "lpOutData");
    if (mac == nullptr) return CM_ERROR_OUT_OF_MEMORY;
    size_t macLength = 0;
    char digestName[] = "SHA256";
    // EVP_Q_mac refuses a null key even when its length is 0; an empty key is valid HMAC.
    static const uint8_t kEmptyKey[1] = {0};
    // The 32 is the room in `mac`, exactly one SHA-256 output. A null return means failure;
    // otherwise macLength holds the bytes written.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr, dwKeyLength ? lpKey : kEmptyKey,
                  dwKeyLength, lpInData, dwInLength, mac, 32, &macLength) == nullptr) {
        delete[] mac;
        ERR_clear_error();
        return CM_ERROR_FAILURE;
    }
    lpOutData = mac;
    dwOutLength = static_cast<uint32_t>(macLength);
    return CM_OK;
}

// Returns at most the first 4096 bytes of the file. The array is 4096 bytes whatever was read, so
// iOutLength alone tells how much is file content: a 100-byte file gives 100, followed by zeros. A
// full buffer has no terminating zero.
CmResult ICmCrypto::ReadFromFile(const char* strFileName, uint8_t*& lpOutData, int32_t& iOutLength) {
    constexpr std::string_view kMethod = "ICmCrypto::ReadFromFile";
    if (strFileName == nullptr) {
        TV_CHECK_FAILED(kMethod, "strFileName");
        return CM_ERROR_NULL_POINTER;
    }
    BIO* file = BIO_new_file(strFileName, "r");
    if (file == nullptr) {
        TV_LOG(3, kMethod, "create BIO fail");
        ERR_clear_error();
        return CM_ERROR_FAILURE;
    }
    uint8_t* data = AllocateOutput(kFileBufferSize, kMethod, "lpData");
    if (data == nullptr) {
        BIO_free(file);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    int32_t total = 0;
    while (total < kFileBufferSize) {
        // A read may return less than was asked for, so each round continues at `total` and asks
        // only for the room left.
        const int got = BIO_read(file, data + total, kFileBufferSize - total);
        // 0 is the end of the file and a negative value an error. Both end the loop, and `total`
        // then decides the result.
        if (got <= 0) break;
        total += got;
    }
    BIO_free(file);
    ERR_clear_error();
    // An empty or unreadable file is a failure, not a success with nothing in it.
    if (total <= 0) {
        TV_LOG(3, kMethod, "nothing read");
        delete[] data;
        return CM_ERROR_FAILURE;
    }
    lpOutData = data;
    iOutLength = total;
    return CM_OK;
}

// Replaces the content of an existing file. A length of 0 with a non-null pointer is valid and
// leaves an empty file.
CmResult ICmCrypto::SaveToFile(const uint8_t* lpData, int32_t iDataLength, const char* strFileName) {
    constexpr std::string_view kMethod = "ICmCrypto::SaveToFile";
    if (lpData == nullptr) {
        TV_CHECK_FAILED(kMethod, "lpData");
        return CM_ERROR_NULL_POINTER;
    }
    if (strFileName == nullptr) {
        TV_CHECK_FAILED(kMethod, "strFileName");
        return CM_ERROR_NULL_POINTER;
    }
    if (iDataLength < 0) {
        TV_CHECK_FAILED(kMethod, "iDataLength >= 0");
        return CM_ERROR_INVALID_ARG;
    }
    // What is saved here is key material: a new file is readable by its owner only.
    const int fd = ::open(strFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode 0600 applies only when open creates the file; one that exists keeps its
    // permissions.
    if (fd < 0) {
        TV_LOG(3, kMethod, "create BIO fail");
        return CM_ERROR_FAILURE;
    }
    int32_t done = 0;
    while (done < iDataLength) {
        // write may take only part: if 600 of 1000 bytes go out, the next round starts at offset
        // 600 with 400 left.
        const ssize_t wrote = ::write(fd, lpData + done, static_cast<size_t>(iDataLength - done));
        // A signal that arrives before anything is written is no failure, so the same range is
        // tried again.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<int32_t>(wrote);
    }
    // Closed before the result is judged, so the descriptor is released after a short write too.
    // close can itself report a delayed write error, hence its result counts.
    const bool closed = ::close(fd) == 0;
    if (done != iDataLength || !closed) {
        TV_LOG(3, kMethod, "write fail, written=" << done << ", iDataLength=" << iDataLength);
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

// Matches the new[] of the outputs, and null is allowed. The bytes are not wiped, so a caller
// releasing a key has to overwrite it first.
void ICmCrypto::Free(uint8_t* lpData) { delete[] lpData; }

void ICmCrypto::Free(char* lpData) { delete[] lpData; }
