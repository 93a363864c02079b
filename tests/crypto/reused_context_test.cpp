// Contexts kept across packets must give every packet the bytes a fresh computation gives,
// also right after a failed call: the GCM packet-key derivation against OpenSSL's SSHKDF,
// CBC decryption and one-block encryption against one-shot EVP calls, and whole GCM
// packets sealed and opened through one workspace against a fresh workspace per packet.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <random>
#include <vector>

#include "security/aes_core.h"
#include "security/ext_aes_crypto.h"
#include "security/gcm_packet.h"

using torvel::security::AesCipherContext;
using torvel::security::AesWorkspace;
using torvel::security::GcmKeyDeriver;

namespace {

// Takes the low byte of each draw. The tests seed the generator with fixed numbers, so a failing
// packet comes back with the same data on the next run.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The derivation computed independently: SHA-256 for D, then OpenSSL's SSHKDF.
std::vector<uint8_t> ReferenceKey(uint64_t r1, uint64_t r2, const std::vector<uint8_t>& iv,
                                  const std::vector<uint8_t>& key)
{
    uint8_t nonce[IV_INDEX_SIZE];
    BuildGcmNonce(r1, r2, nonce);
    // The digest covers the IV, the key and the nonce, in this order. It then serves as the
    // session id of the SSHKDF, while bytes 4-11 of the nonce serve as the exchange hash.
    std::vector<uint8_t> input = iv;
    input.insert(input.end(), key.begin(), key.end());
    input.insert(input.end(), nonce, nonce + IV_INDEX_SIZE);
    uint8_t digest[32];
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha256(), nullptr), 1);

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSHKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digestName[] = "SHA256";
    char type[] = "C";
    // The parameters only point at these locals and at the key, so all of them have to stay alive
    // until EVP_KDF_derive returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_XCGHASH, nonce + 4, 8),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_SESSION_ID, digest, 32),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_SSHKDF_TYPE, type, 1),
        OSSL_PARAM_construct_end(),
    };
    std::vector<uint8_t> out(32);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// One deriver serves all 400 packets, through four key lengths and the refused calls in between,
// so anything it carries over from an earlier call would show as a wrong key.
TEST(ReusedContext, PacketKeysMatchSshkdfAcrossPacketsAndErrors)
{
    std::mt19937 rng(7);
    GcmKeyDeriver deriver;
    const std::vector<uint8_t> iv = RandomBytes(rng, 16);
    // 72 is the longest key accepted, and the 73 bytes below are one too many.
    for (size_t keyLength : {16u, 24u, 32u, 72u}) {
        const std::vector<uint8_t> key = RandomBytes(rng, keyLength);
        for (int packet = 0; packet < 100; ++packet) {
            // Hits packets 4, 13, 22 and so on. The regular derivation follows in the same round,
            // so it runs straight after two failures.
            if (packet % 9 == 4) {
                // Refused inputs between packets: a key too long for the digest input, a
                // short output.
                const std::vector<uint8_t> tooLong(73, 1);
                uint8_t out[32];
                int32_t capacity = 32;
                EXPECT_EQ(deriver.Derive(1, 2, iv.data(), 16, tooLong.data(), 73, out, capacity), -1);
                // One byte less than the 32-byte result needs. The key is valid this time, so the
                // capacity alone causes the refusal.
                capacity = 31;
                EXPECT_EQ(deriver.Derive(1, 2, iv.data(), 16, key.data(), int32_t(keyLength), out, capacity), -1);
            }
            const uint64_t r1 = (uint64_t(rng()) << 32) | rng();
            const uint64_t r2 = (uint64_t(rng()) << 32) | rng();
            std::vector<uint8_t> mine(32);
            int32_t capacity = 32;
            ASSERT_EQ(deriver.Derive(r1, r2, iv.data(), 16, key.data(), int32_t(keyLength), mine.data(), capacity), 0);
            EXPECT_EQ(capacity, 32);
            EXPECT_EQ(mine, ReferenceKey(r1, r2, iv, key)) << keyLength << " packet " << packet;
        }
    }
}

// Uses a new OpenSSL context for each call, so no earlier packet can influence the result. By
// default it decrypts without padding; encrypt = 1 reverses the direction.
std::vector<uint8_t> OneShotCbc(const std::vector<uint8_t>& in, const std::vector<uint8_t>& key,
                                const std::vector<uint8_t>& iv, int encrypt = 0, bool padding = false)
{
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Leaves room for the block that padding can add: 16 bytes in become 32 out.
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0;
    int m = 0;
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), encrypt, nullptr), 1);
    // EVP pads by default. Left on, the final step of a decryption would look for padding in
    // random data and fail.
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

// Mixes changes of key, key size and length with failing calls on a single context. The expected
// bytes come from OneShotCbc each time.
TEST(ReusedContext, CbcDecryptMatchesOneShotAcrossKeysLengthsAndErrors)
{
    std::mt19937 rng(11);
    AesCipherContext context;
    std::vector<uint8_t> key;
    for (int packet = 0; packet < 400; ++packet) {
        // A new key every 25 packets, with sizes going round 16, 24 and 32 bytes. In between the
        // key stays and only the IV changes, so a context that keeps its key must still take the
        // new IV.
        if (packet % 25 == 0) key = RandomBytes(rng, std::vector<size_t>{16, 24, 32}[size_t(packet / 25) % 3]);
        const int32_t keyBits = int32_t(key.size() * 8);
        const std::vector<uint8_t> iv = RandomBytes(rng, 16);
        // Between 1 and 80 whole blocks, as decryption without padding needs.
        const std::vector<uint8_t> in = RandomBytes(rng, 16 * (1 + rng() % 80));
        std::vector<uint8_t> out(in.size() + 16, 0xcc);
        if (packet % 13 == 6) {
            // Failures on the same context: a partial block, then a GCM packet with a bad tag.
            EXPECT_EQ(context.Decrypt(in.data(), int32_t(in.size()) - 3, out.data(), key.data(), iv.data(), keyBits,
                                      false, true, false),
                      -1);
            // 48 random bytes do not carry a valid tag. The call switches the context to GCM, and
            // the CBC decryption after it has to switch back.
            const std::vector<uint8_t> forged = RandomBytes(rng, 48);
            std::vector<uint8_t> opened(48);
            EXPECT_EQ(context.Decrypt(forged.data(), 48, opened.data(), key.data(), iv.data(), keyBits, false, false,
                                      true),
                      -1);
        }
        const std::vector<uint8_t> expected = OneShotCbc(in, key, iv);
        ASSERT_EQ(context.Decrypt(in.data(), int32_t(in.size()), out.data(), key.data(), iv.data(), keyBits, false,
                                  true, false),
                  int32_t(in.size()));
        out.resize(in.size());
        EXPECT_EQ(out, expected) << "packet " << packet;

        // In place, as a caller may decrypt a buffer over itself.
        std::vector<uint8_t> inPlace = in;
        ASSERT_EQ(context.Decrypt(inPlace.data(), int32_t(inPlace.size()), inPlace.data(), key.data(), iv.data(),
                                  keyBits, false, true, false),
                  int32_t(in.size()));
        EXPECT_EQ(inPlace, expected) << "packet " << packet << " in place";
    }
}

// A one-block encryption runs on the block context that decryption keys too: every mix of
// directions, keys, padding and lengths on one context gives the one-shot bytes.
TEST(ReusedContext, CbcOneBlockEncryptMatchesOneShotBetweenOtherCalls)
{
    std::mt19937 rng(17);
    AesCipherContext context;
    std::vector<uint8_t> key;
    for (int packet = 0; packet < 300; ++packet) {
        // A new key every 20 packets, again going round the three key sizes.
        if (packet % 20 == 0) key = RandomBytes(rng, std::vector<size_t>{16, 24, 32}[size_t(packet / 20) % 3]);
        const int32_t keyBits = int32_t(key.size() * 8);
        const std::vector<uint8_t> iv = RandomBytes(rng, 16);
        const std::vector<uint8_t> block = RandomBytes(rng, 16);
        const std::vector<uint8_t> blocks = RandomBytes(rng, 16 * (2 + rng() % 8));
        SCOPED_TRACE(packet);
        std::vector<uint8_t> out(blocks.size() + 16, 0xcc);
        // Decides what the context did just before the one-block encryption that ends every round.
        // The four cases take turns, so each one occurs with every key.
        switch (packet % 4) {
        case 0:  // a decryption keys the block context the other way
            ASSERT_EQ(context.Decrypt(blocks.data(), int32_t(blocks.size()), out.data(), key.data(), iv.data(),
                                      keyBits, false, true, false),
                      int32_t(blocks.size()));
            out.resize(blocks.size());
            EXPECT_EQ(out, OneShotCbc(blocks, key, iv));
            break;
        case 1:  // several blocks go through the chained context
            ASSERT_EQ(context.Encrypt(blocks.data(), int32_t(blocks.size()), out.data(), key.data(), iv.data(),
                                      keyBits, false, true, false),
                      int32_t(blocks.size()));
            out.resize(blocks.size());
            EXPECT_EQ(out, OneShotCbc(blocks, key, iv, 1));
            break;
        case 2:  // one block with padding is two blocks out
            ASSERT_EQ(context.Encrypt(block.data(), 16, out.data(), key.data(), iv.data(), keyBits, true, true,
                                      false),
                      32);
            out.resize(32);
            EXPECT_EQ(out, OneShotCbc(block, key, iv, 1, true));
            break;
        // Nothing in between: the one-block encryption directly follows those of the previous
        // round, with the same key unless it has just changed, but with a new IV.
        default:
            break;
        }
        std::vector<uint8_t> one(16, 0xcc);
        ASSERT_EQ(context.Encrypt(block.data(), 16, one.data(), key.data(), iv.data(), keyBits, false, true, false),
                  16);
        EXPECT_EQ(one, OneShotCbc(block, key, iv, 1));
        // Input and output are the same buffer here. It is also a second one-block call in a row
        // with the same key and IV, so the first must not leave its chaining state behind.
        std::vector<uint8_t> inPlace = block;
        ASSERT_EQ(context.Encrypt(inPlace.data(), 16, inPlace.data(), key.data(), iv.data(), keyBits, false, true,
                                  false),
                  16);
        EXPECT_EQ(inPlace, one) << "in place";
    }
}

// Nonce values handed out in sequence, so that a second run can replay them.
uint64_t g_counter = 0;
// The bytes depend only on the call number and the position: call 0 starts 0, 3, 7 and call 1
// starts 65, 69, 72. Setting g_counter back therefore replays a call exactly.
int CountingRandom(unsigned char* buffer, int length)
{
    for (int i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>((g_counter * 131 + uint64_t(i) * 7) >> 1);
    ++g_counter;
    return 1;
}

struct Packet {
    CmResult rv;
    std::vector<uint8_t> bytes;
};

// Seals or opens one packet in GCM mode. A null workspace selects the overload without one, which
// gives the fresh result to compare with; all other arguments are the same in both calls.
Packet RunGcm(AesWorkspace* workspace, const std::vector<uint8_t>& in, const std::vector<uint8_t>& key,
              const std::vector<uint8_t>& iv, bool encrypt)
{
    // The 64 spare bytes take what sealing adds. The vector is cut to the reported length
    // afterwards, or emptied on failure.
    Packet p{0, std::vector<uint8_t>(in.size() + 64)};
    uint8_t* out = p.bytes.data();
    int32_t length = 0;
    p.rv = workspace ? IExtAesCrypto::CryptoDataEx(*workspace, in.data(), int32_t(in.size()), key.data(),
                                                   int32_t(key.size()), encrypt, out, length, 0, iv.data(), 16,
                                                   true, 0)
                     : IExtAesCrypto::CryptoDataEx(in.data(), int32_t(in.size()), key.data(), int32_t(key.size()),
                                                   encrypt, out, length, 0, iv.data(), 16, true, 0);
    p.bytes.resize(p.rv == CM_OK ? size_t(length) : 0);
    return p;
}

// Each packet is sealed twice, through the kept workspace and without one, and then opened through
// the kept one. The second sealing has to see the same random bytes, or the packets would differ
// although both are right.
TEST(ReusedContext, GcmPacketsMatchFreshWorkspacesAcrossPacketsAndErrors)
{
    std::mt19937 rng(13);
    const std::vector<uint8_t> key = RandomBytes(rng, 32);
    const std::vector<uint8_t> iv = RandomBytes(rng, 16);
    torvel::security::SetGcmRandomSource(&CountingRandom);
    AesWorkspace kept;
    for (int packet = 0; packet < 300; ++packet) {
        // Plain texts are 1 to 40 whole blocks, 16 to 640 bytes.
        const std::vector<uint8_t> plain = RandomBytes(rng, 16 * (1 + rng() % 40));
        const uint64_t start = g_counter;
        const Packet sealed = RunGcm(&kept, plain, key, iv, true);
        // Goes back to the value from before the first sealing, so the second one draws the same
        // nonce values.
        g_counter = start;
        const Packet fresh = RunGcm(nullptr, plain, key, iv, true);
        ASSERT_EQ(sealed.rv, CM_OK);
        ASSERT_EQ(fresh.rv, CM_OK);
        EXPECT_EQ(sealed.bytes, fresh.bytes) << "packet " << packet;

        if (packet % 11 == 3) {
            // A tampered packet fails on the kept workspace; the next one opens.
            std::vector<uint8_t> bad = sealed.bytes;
            // One flipped bit in the middle of the packet is enough for the GCM tag check to
            // refuse it.
            bad[bad.size() / 2] ^= 0x40;
            EXPECT_NE(RunGcm(&kept, bad, key, iv, false).rv, CM_OK);
        }
        const Packet opened = RunGcm(&kept, sealed.bytes, key, iv, false);
        ASSERT_EQ(opened.rv, CM_OK) << "packet " << packet;
        EXPECT_EQ(opened.bytes, plain) << "packet " << packet;
    }
    // Removes the counting source, so later tests in this process do not draw predictable numbers.
    torvel::security::SetGcmRandomSource(nullptr);
}

}  // namespace
