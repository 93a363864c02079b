// Media packet encryption: CNewMultMediaEncrypt in each key version beside libsrtp2
// (AES-128-CM-HMAC-SHA1-80 and AES-128-GCM) and beside raw EVP over the same bytes, the
// floor of what any AES-128 (or the GCM packet's AES-256) path can cost.
//
// Payloads of 60, 200 and 1,200 bytes behind the session's 17-byte clear header. GCM
// (key version 3) derives a key per packet from a fresh nonce, so its raw floor draws the
// nonce and derives the key too. Decryption runs over a batch of distinct packets, so
// that every GCM packet has a key of its own, as on the wire. The summary at the end
// prints every mode's ratio to its raw floor and to both libsrtp2 profiles.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "peer_ratio.h"
#include "security/gcm_packet.h"
#include "security/new_mult_media_encrypt.h"

namespace {

constexpr uint32_t kHeader = 17;
constexpr uint32_t kBufferSize = 1536;
const char kConfigText[] = "0f1e2d3c4b5a6978";

enum Variant : int64_t { kV1Cbc, kV2Cbc, kV2Ofb, kV3Gcm };
const char* const kVariantNames[] = {"v1 CBC", "v2 CBC", "v2 OFB (stream)", "v3 GCM + packet key"};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 29);
    return v;
}

std::vector<uint8_t> Iv() {
    std::vector<uint8_t> iv(16);
    uint32_t length = 0;
    CNewMultMediaEncrypt::CreateIV(nullptr, 0, 11, 22, 33, iv.data(), &length);
    return iv;
}

bool Setup(CNewMultMediaEncrypt& context, int64_t variant) {
    const std::vector<uint8_t> iv = Iv();
    const uint16_t version = variant == kV1Cbc ? 1 : (variant == kV3Gcm ? 3 : 2);
    const int stream = variant == kV2Ofb ? 1 : 0;
    return context.Initialize(1, kConfigText, nullptr, 11, 22, 33, stream, kBufferSize, iv.data(), 16, version,
                              false) == 0;
}

// Distinct packets for the decryption runs.
constexpr size_t kBatch = 256;

void Torvel(benchmark::State& state, bool encrypt) {
    const auto payload = static_cast<size_t>(state.range(0));
    const int64_t variant = state.range(1);
    CNewMultMediaEncrypt context;
    if (!Setup(context, variant)) {
        state.SkipWithError("Initialize failed");
        return;
    }
    const std::vector<uint8_t> packet = Bytes(kHeader + payload, 1);
    uint8_t* out = nullptr;
    uint32_t length = 0;
    std::vector<std::vector<uint8_t>> sealed;
    for (size_t i = 0; i < (encrypt ? 1 : kBatch); ++i) {
        context.MultiMediaDataEncrypt(packet.data(), uint32_t(packet.size()), &out, &length, kHeader);
        sealed.emplace_back(out, out + length);
    }
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& in = sealed[next];
        next = next + 1 == sealed.size() ? 0 : next + 1;
        const int rv = encrypt ? context.MultiMediaDataEncrypt(packet.data(), uint32_t(packet.size()), &out,
                                                               &length, kHeader)
                               : context.MultiMediaDataDecrypt(in.data(), uint32_t(in.size()), &out,
                                                               &length, kHeader);
        if (rv != 0) {
            state.SkipWithError("packet failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
    state.SetLabel(kVariantNames[variant]);
}

void BM_TorvelEncrypt(benchmark::State& state) { Torvel(state, true); }
void BM_TorvelDecrypt(benchmark::State& state) { Torvel(state, false); }

// The raw floor of key version 3's per-packet work: 16 random bytes handed out from a
// block of the system's generator, the two SHA-256 of the derivation on one kept digest
// context, and the AES-256-GCM context keyed with the result.
class RawGcmPacket {
public:
    RawGcmPacket() : m_md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_digest(EVP_MD_CTX_new()) {}
    ~RawGcmPacket() {
        EVP_MD_CTX_free(m_digest);
        EVP_MD_free(m_md);
    }

    void Nonce(uint8_t nonce[12]) {
        if (m_next + 16 > sizeof(m_block)) {
            if (getrandom(m_block, sizeof(m_block), 0) != ssize_t(sizeof(m_block))) std::abort();
            m_next = 0;
        }
        const uint8_t* r = m_block + m_next;  // R1 and R2, little-endian
        m_next += 16;
        for (int i = 0; i < 4; ++i) nonce[i] = r[3 - i];
        for (int i = 0; i < 8; ++i) nonce[4 + i] = r[15 - i];
    }

    void Key(const uint8_t* iv, const uint8_t* key, size_t keyLength, const uint8_t nonce[12], uint8_t out[32]) {
        uint8_t input[128];
        uint8_t digest[32];
        std::memcpy(input, iv, 16);
        std::memcpy(input + 16, key, keyLength);
        std::memcpy(input + 16 + keyLength, nonce, 12);
        Hash(input, 16 + keyLength + 12, digest);
        std::memcpy(input, key, keyLength);
        std::memcpy(input + keyLength, nonce + 4, 8);
        input[keyLength + 8] = 'C';
        std::memcpy(input + keyLength + 9, digest, 32);
        Hash(input, keyLength + 9 + 32, out);
    }

private:
    void Hash(const uint8_t* in, size_t length, uint8_t out[32]) {
        unsigned int n = 0;
        EVP_DigestInit_ex2(m_digest, m_md, nullptr);
        EVP_DigestUpdate(m_digest, in, length);
        EVP_DigestFinal_ex(m_digest, out, &n);
    }

    EVP_MD* m_md;
    EVP_MD_CTX* m_digest;
    uint8_t m_block[4096];
    size_t m_next = sizeof(m_block);
};

// Raw EVP over the bytes the variant enciphers: the frame (CBC, GCM) or the payload (OFB),
// with a context keyed once (GCM: re-keyed per packet with a derived key).
void RawEvp(benchmark::State& state, bool encrypt) {
    const auto payload = static_cast<size_t>(state.range(0));
    const int64_t variant = state.range(1);
    const bool gcm = variant == kV3Gcm;
    const size_t frame = (payload + 1 + 15) / 16 * 16;
    const size_t bytes = variant == kV2Ofb ? payload : frame;
    const EVP_CIPHER* cipher = gcm ? EVP_aes_256_gcm() : (variant == kV2Ofb ? EVP_aes_128_ofb() : EVP_aes_128_cbc());
    const std::vector<uint8_t> mediaKey = Bytes(16, 5);
    const std::vector<uint8_t> iv = Iv();
    std::vector<uint8_t> in = Bytes(bytes + 16, 2);
    std::vector<uint8_t> out(bytes + 64);
    RawGcmPacket packet;
    uint8_t key[32];
    std::memcpy(key, Bytes(32, 5).data(), 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key, iv.data(), encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // GCM decryption: a batch of sealed packets, each with its nonce and tag.
    struct Sealed {
        std::vector<uint8_t> bytes;
        uint8_t nonce[12];
        uint8_t tag[16];
    };
    std::vector<Sealed> sealed;
    if (gcm && !encrypt) {
        EVP_CIPHER_CTX* sealer = EVP_CIPHER_CTX_new();
        for (size_t i = 0; i < kBatch; ++i) {
            Sealed s{std::vector<uint8_t>(bytes), {}, {}};
            int n = 0;
            packet.Nonce(s.nonce);
            packet.Key(iv.data(), mediaKey.data(), mediaKey.size(), s.nonce, key);
            EVP_EncryptInit_ex2(sealer, cipher, key, s.nonce, nullptr);
            EVP_EncryptUpdate(sealer, s.bytes.data(), &n, in.data(), int(bytes));
            EVP_EncryptFinal_ex(sealer, s.bytes.data() + n, &n);
            EVP_CIPHER_CTX_ctrl(sealer, EVP_CTRL_GCM_GET_TAG, 16, s.tag);
            sealed.push_back(std::move(s));
        }
        EVP_CIPHER_CTX_free(sealer);
    }
    size_t next = 0;
    for (auto _ : state) {
        int n = 0;
        int m = 0;
        const uint8_t* source = in.data();
        if (gcm) {
            uint8_t nonce[12];
            if (encrypt) {
                packet.Nonce(nonce);
            } else {
                std::memcpy(nonce, sealed[next].nonce, 12);
                source = sealed[next].bytes.data();
            }
            packet.Key(iv.data(), mediaKey.data(), mediaKey.size(), nonce, key);
            EVP_CipherInit_ex2(ctx, nullptr, key, nonce, encrypt ? 1 : 0, nullptr);
            if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed[next].tag);
            next = next + 1 == kBatch ? 0 : next + 1;
        } else {
            EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), encrypt ? 1 : 0, nullptr);
        }
        EVP_CipherUpdate(ctx, out.data(), &n, source, int(bytes));
        if (EVP_CipherFinal_ex(ctx, out.data() + n, &m) != 1) {
            state.SkipWithError("EVP failed");
            break;
        }
        if (gcm && encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n + m);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
    state.SetLabel(std::string("raw EVP, ") + kVariantNames[variant]);
}

void BM_RawEvpEncrypt(benchmark::State& state) { RawEvp(state, true); }
void BM_RawEvpDecrypt(benchmark::State& state) { RawEvp(state, false); }

// libsrtp2 over RTP packets of the same payloads (12-byte RTP header).
enum SrtpProfile : int64_t { kAesCmSha1_80, kAesGcm128 };

srtp_t MakeSrtp(int64_t profile, bool outbound, std::vector<uint8_t>& key) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    if (profile == kAesCmSha1_80) {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    } else {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    }
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    key = Bytes(64, 9);
    policy.key = key.data();
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.window_size = 1024;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
    return session;
}

std::vector<uint8_t> RtpPacket(size_t payload, uint16_t sequence) {
    std::vector<uint8_t> packet = Bytes(12 + payload + SRTP_MAX_TRAILER_LEN, 3);
    packet[0] = 0x80;
    packet[1] = 96;
    packet[2] = uint8_t(sequence >> 8);
    packet[3] = uint8_t(sequence);
    packet[8] = 0x12;  // SSRC
    return packet;
}

void BM_SrtpProtect(benchmark::State& state) {
    const auto payload = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> key;
    srtp_t session = MakeSrtp(state.range(1), true, key);
    if (session == nullptr) {
        state.SkipWithError("srtp_create failed (profile not built in?)");
        return;
    }
    const std::vector<uint8_t> clear = RtpPacket(payload, 0);
    std::vector<uint8_t> work(clear.size());
    uint16_t sequence = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), clear.data(), 12 + payload);
        ++sequence;
        work[2] = uint8_t(sequence >> 8);
        work[3] = uint8_t(sequence);
        int length = int(12 + payload);
        if (srtp_protect(session, work.data(), &length) != srtp_err_status_ok) {
            state.SkipWithError("srtp_protect failed");
            break;
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    srtp_dealloc(session);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
    state.SetLabel(state.range(1) == kAesCmSha1_80 ? "libsrtp2 AES-128-CM-HMAC-SHA1-80" : "libsrtp2 AES-128-GCM");
}

void BM_SrtpUnprotect(benchmark::State& state) {
    const auto payload = static_cast<size_t>(state.range(0));
    const int64_t profile = state.range(1);
    std::vector<uint8_t> key;
    srtp_t sender = MakeSrtp(profile, true, key);
    if (sender == nullptr) {
        state.SkipWithError("srtp_create failed (profile not built in?)");
        return;
    }
    // A batch of protected packets in sequence order; the receiver is renewed (outside the
    // timing) whenever the batch has been used up, so no packet is a replay.
    constexpr size_t kSrtpBatch = 4096;
    std::vector<std::vector<uint8_t>> batch;
    std::vector<int> lengths;
    for (size_t i = 0; i < kSrtpBatch; ++i) {
        batch.push_back(RtpPacket(payload, uint16_t(i + 1)));
        int length = int(12 + payload);
        srtp_protect(sender, batch.back().data(), &length);
        lengths.push_back(length);
    }
    srtp_dealloc(sender);
    std::vector<uint8_t> work(batch[0].size());
    srtp_t receiver = MakeSrtp(profile, false, key);
    size_t next = 0;
    for (auto _ : state) {
        if (next == kSrtpBatch) {
            state.PauseTiming();
            srtp_dealloc(receiver);
            receiver = MakeSrtp(profile, false, key);
            next = 0;
            state.ResumeTiming();
        }
        std::memcpy(work.data(), batch[next].data(), size_t(lengths[next]));
        int length = lengths[next];
        ++next;
        if (srtp_unprotect(receiver, work.data(), &length) != srtp_err_status_ok) {
            state.SkipWithError("srtp_unprotect failed");
            break;
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    srtp_dealloc(receiver);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
    state.SetLabel(profile == kAesCmSha1_80 ? "libsrtp2 AES-128-CM-HMAC-SHA1-80" : "libsrtp2 AES-128-GCM");
}

// With --benchmark_repetitions, the fastest run is the one least disturbed by other load.
double Fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

void Variants(benchmark::internal::Benchmark* b) {
    b->ComputeStatistics("min", Fastest);
    for (int64_t size : {60, 200, 1200}) {
        for (int64_t variant : {kV1Cbc, kV2Cbc, kV2Ofb, kV3Gcm}) b->Args({size, variant});
    }
    b->ArgNames({"payload", "variant"});
}

void Profiles(benchmark::internal::Benchmark* b) {
    b->ComputeStatistics("min", Fastest);
    for (int64_t size : {60, 200, 1200}) {
        for (int64_t profile : {kAesCmSha1_80, kAesGcm128}) b->Args({size, profile});
    }
    b->ArgNames({"payload", "profile"});
}

BENCHMARK(BM_TorvelEncrypt)->Apply(Variants);
BENCHMARK(BM_RawEvpEncrypt)->Apply(Variants);
BENCHMARK(BM_SrtpProtect)->Apply(Profiles);
BENCHMARK(BM_TorvelDecrypt)->Apply(Variants);
BENCHMARK(BM_RawEvpDecrypt)->Apply(Variants);
BENCHMARK(BM_SrtpUnprotect)->Apply(Profiles);

// Every mode against its raw floor and against both libsrtp2 profiles, at each size, both
// ways. Goals: key version 3 at least as fast as libsrtp2's AES-GCM-128; CBC decryption at
// most 1.3 times its raw floor. The other lines are reported without a goal.
std::vector<peer_ratio::Pair> Pairs() {
    std::vector<peer_ratio::Pair> pairs;
    for (const char* way : {"Encrypt", "Decrypt"}) {
        const bool decrypt = way[0] == 'D';
        const std::string srtp = decrypt ? "BM_SrtpUnprotect" : "BM_SrtpProtect";
        for (int size : {60, 200, 1200}) {
            const std::string at = "/payload:" + std::to_string(size);
            for (int variant : {kV1Cbc, kV2Cbc, kV2Ofb, kV3Gcm}) {
                const std::string mode = at + "/variant:" + std::to_string(variant);
                const std::string ours = std::string("BM_Torvel") + way + mode;
                const bool cbc = variant == kV1Cbc || variant == kV2Cbc;
                pairs.push_back({ours, std::string("BM_RawEvp") + way + mode, decrypt && cbc ? 1.3 : 0});
                pairs.push_back({ours, srtp + at + "/profile:1", variant == kV3Gcm ? 1.0 : 0});
                pairs.push_back({ours, srtp + at + "/profile:0", 0});
            }
        }
    }
    return pairs;
}

}  // namespace

int main(int argc, char** argv) {
    if (srtp_init() != srtp_err_status_ok) return 1;
    const int rc = peer_ratio::Main(argc, argv, Pairs());
    srtp_shutdown();
    return rc;
}
