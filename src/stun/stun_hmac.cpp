#include "stun/stun_hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace torvel::stun {
namespace {

constexpr size_t kBlock = 64;  // SHA-1 block size
constexpr size_t kHash = 20;

EVP_MD* FetchSha1()
{
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

// HMAC (RFC 2104) from SHA-1 digest contexts. The states after the inner and outer
// padded keys are computed once per key; each MAC copies them instead of hashing the
// key blocks again.
class KeyedMac {
public:
    ~KeyedMac()
    {
        Forget();
        EVP_MD_CTX_free(m_inner);
        EVP_MD_CTX_free(m_outer);
        EVP_MD_CTX_free(m_work);
    }

    bool Mac(const uint8_t* key, size_t keyLen, std::initializer_list<std::span<const uint8_t>> parts,
             uint8_t out[20])
    {
        if (!Keyed(key, keyLen) && !SetKey(key, keyLen)) return false;
        uint8_t inner[kHash];
        unsigned int n = 0;
        bool ok = EVP_MD_CTX_copy_ex(m_work, m_inner) == 1;
        for (const auto& part : parts)
            if (ok && !part.empty()) ok = EVP_DigestUpdate(m_work, part.data(), part.size()) == 1;
        ok = ok && EVP_DigestFinal_ex(m_work, inner, &n) == 1 && EVP_MD_CTX_copy_ex(m_work, m_outer) == 1 &&
             EVP_DigestUpdate(m_work, inner, kHash) == 1 && EVP_DigestFinal_ex(m_work, out, &n) == 1;
        if (!ok) Forget();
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
        EVP_MD* md = FetchSha1();
        if (md == nullptr) return false;
        if (m_work == nullptr) m_work = EVP_MD_CTX_new();
        if (m_inner == nullptr) m_inner = EVP_MD_CTX_new();
        if (m_outer == nullptr) m_outer = EVP_MD_CTX_new();
        if (m_work == nullptr || m_inner == nullptr || m_outer == nullptr) return false;

        uint8_t block[kBlock] = {};
        if (keyLen > kBlock) {
            unsigned int n = 0;
            if (EVP_Digest(key, keyLen, block, &n, md, nullptr) != 1) return false;
        } else if (keyLen > 0) {
            std::memcpy(block, key, keyLen);
        }
        uint8_t pad[kBlock];
        for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
        bool ok =
            EVP_DigestInit_ex2(m_inner, md, nullptr) == 1 && EVP_DigestUpdate(m_inner, pad, kBlock) == 1;
        for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
        ok = ok && EVP_DigestInit_ex2(m_outer, md, nullptr) == 1 &&
             EVP_DigestUpdate(m_outer, pad, kBlock) == 1;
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

    EVP_MD_CTX* m_inner = nullptr;
    EVP_MD_CTX* m_outer = nullptr;
    EVP_MD_CTX* m_work = nullptr;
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
