// The bytes forms of the payload encryptor (encrypt, dencrypt) over 1 KiB and 64 KiB
// against raw EVP AES-256-CBC over the same bytes with a prepared context (keyed once, the
// IV reset per call, a reused output buffer). The goal: at most 1.3 times the raw cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <torvel/dvoutil/encryption_util.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The constructor of RawContext and each Run start from this same IV, so equal input gives equal
// output and no message chains onto the one before.
const uint8_t kZeroIv[16] = {};

std::vector<uint8_t> Payload(size_t size)
{
    std::vector<uint8_t> bytes(size);
    // A fixed pattern, so that both sides work on identical bytes in every run. The cast keeps the
    // low eight bits: index 8 gives 255, index 9 gives 286, stored as 30.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

void EncryptorEncrypt(benchmark::State& state)
{
    dvoutil::EncryptionUtil util(u"aes", u"7a3f");
    const auto plain = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = util.encrypt(plain.data(), static_cast<int>(plain.size()));
        // A null buffer means the call failed. Aborting keeps a quick failure from being timed as
        // a quick success.
        if (!out.data) std::abort();
        benchmark::DoNotOptimize(out.data.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EncryptorDencrypt(benchmark::State& state)
{
    dvoutil::EncryptionUtil util(u"aes", u"7a3f");
    const auto plain = Payload(static_cast<size_t>(state.range(0)));
    // Encrypted once ahead of the loop, so that the timed part holds decryption alone.
    const auto cipher = util.encrypt(plain.data(), static_cast<int>(plain.size()));
    for (auto _ : state) {
        auto out = util.dencrypt(cipher.data.get(), static_cast<int>(cipher.length));
        if (!out.data) std::abort();
        benchmark::DoNotOptimize(out.data.get());
    }
    // Counts plaintext bytes, not cipher.length, as RawDecrypt does; the two rates then compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One cipher context for the whole run, as a hand-written caller would keep it.
struct RawContext {
    // Fetched once and reused, which spares the provider lookup from the timed calls. The
    // destructor gives back both this reference and the context.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // encrypt is 1 to encrypt and 0 to decrypt. The context remembers it, so a RawContext serves
    // one direction for its whole life.
    RawContext(int encrypt)
    {
        const uint8_t key[32] = {1, 2, 3};
        if (EVP_CipherInit_ex2(ctx, cipher, key, kZeroIv, encrypt, nullptr) != 1) std::abort();
    }
    ~RawContext()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    // Returns the bytes produced. When encrypting, out needs room for length + 16, because padding
    // always adds 1 to 16 bytes: 1024 bytes become 1040, a full extra block.
    int Run(const uint8_t* in, int length, uint8_t* out)
    {
        int written = 0;
        int last = 0;
        // The null cipher and key keep what the constructor loaded, and -1 keeps the direction, so
        // this call just resets the IV. Final writes behind what Update produced, hence out +
        // written.
        if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, kZeroIv, -1, nullptr) != 1 ||
            EVP_CipherUpdate(ctx, out, &written, in, length) != 1 || EVP_CipherFinal_ex(ctx, out + written, &last) != 1)
            std::abort();
        return written + last;
    }
};

void RawEncrypt(benchmark::State& state)
{
    RawContext raw(1);
    const auto plain = Payload(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(plain.size() + 16);
    for (auto _ : state) benchmark::DoNotOptimize(raw.Run(plain.data(), static_cast<int>(plain.size()), out.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void RawDecrypt(benchmark::State& state)
{
    const auto plain = Payload(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> cipher(plain.size() + 16);
    {
        RawContext encryptor(1);
        // Cut to the length really produced, since decryption needs exactly the ciphertext: a
        // stray byte would break the block multiple or the padding check.
        cipher.resize(static_cast<size_t>(encryptor.Run(plain.data(), static_cast<int>(plain.size()), cipher.data())));
    }
    RawContext raw(0);
    std::vector<uint8_t> out(cipher.size());
    for (auto _ : state) benchmark::DoNotOptimize(raw.Run(cipher.data(), static_cast<int>(cipher.size()), out.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(EncryptorEncrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(RawEncrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(EncryptorDencrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(RawDecrypt)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
