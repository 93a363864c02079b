// The SHA-1 block functions work on a context that is a plain value: the keyed states are
// copied by assignment, so a MAC neither allocates nor looks anything up. The EVP digest
// contexts of OpenSSL 3 duplicate their provider state on every copy.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "stun/stun_hmac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

namespace torvel::stun {
namespace {

constexpr size_t kBlock = 64;  // SHA-1 block size
constexpr size_t kHash = 20;

// HMAC (RFC 2104) from SHA-1. The states after the inner and outer padded keys are
// computed once per key; each MAC starts from copies of them.
class KeyedMac {
public:
    ~KeyedMac()
    {
        Forget();
        OPENSSL_cleanse(&m_inner, sizeof m_inner);
        OPENSSL_cleanse(&m_outer, sizeof m_outer);
    }

    bool Mac(const uint8_t* key, size_t keyLen, std::initializer_list<std::span<const uint8_t>> parts,
             uint8_t out[20])
    {
        if (!Keyed(key, keyLen) && !SetKey(key, keyLen)) return false;
        uint8_t inner[kHash];
        SHA_CTX work = m_inner;
        bool ok = true;
        for (const auto& part : parts)
            if (ok && !part.empty()) ok = SHA1_Update(&work, part.data(), part.size()) == 1;
        ok = ok && SHA1_Final(inner, &work) == 1;
        work = m_outer;
        ok = ok && SHA1_Update(&work, inner, kHash) == 1 && SHA1_Final(out, &work) == 1;
        OPENSSL_cleanse(&work, sizeof work);
        OPENSSL_cleanse(inner, sizeof inner);
        return ok;
    }

private:
    // Both keys are this side's own (no peer chooses either), so an early-out compare
    // tells nobody anything.
    bool Keyed(const uint8_t* key, size_t keyLen) const
    {
        return m_keyed && keyLen == m_key.size() &&
               (keyLen == 0 || std::memcmp(key, m_key.data(), keyLen) == 0);
    }

    bool SetKey(const uint8_t* key, size_t keyLen)
    {
        Forget();
        uint8_t block[kBlock] = {};
        if (keyLen > kBlock) {
            if (SHA1(key, keyLen, block) == nullptr) return false;
        } else if (keyLen > 0) {
            std::memcpy(block, key, keyLen);
        }
        uint8_t pad[kBlock];
        for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
        bool ok = SHA1_Init(&m_inner) == 1 && SHA1_Update(&m_inner, pad, kBlock) == 1;
        for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
        ok = ok && SHA1_Init(&m_outer) == 1 && SHA1_Update(&m_outer, pad, kBlock) == 1;
        OPENSSL_cleanse(pad, sizeof pad);
        OPENSSL_cleanse(block, sizeof block);
        if (!ok) return false;
        m_key.assign(key, key + keyLen);
        m_keyed = true;
        return true;
    }

    void Forget()
    {
        if (!m_key.empty()) OPENSSL_cleanse(m_key.data(), m_key.size());
        m_key.clear();
        m_keyed = false;
    }

    SHA_CTX m_inner{};
    SHA_CTX m_outer{};
    std::vector<uint8_t> m_key;
    bool m_keyed = false;
};

thread_local KeyedMac t_mac;

}  // namespace

bool HmacSha1(const uint8_t* key, size_t keyLen, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t out[20])
{
    if (key == nullptr && keyLen != 0) return false;
    return t_mac.Mac(key, keyLen, parts, out);
}

}  // namespace torvel::stun
