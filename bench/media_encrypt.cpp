// Media packet encryption: CNewMultMediaEncrypt in each key version beside libsrtp2
// (AES-128-CM-HMAC-SHA1-80 and AES-128-GCM) and beside raw EVP over the same bytes, the
// floor of what any AES-128 (or the GCM packet's AES-256) path can cost.
//
// Payloads of 60, 200 and 1,200 bytes behind the session's 17-byte clear header. GCM
// (key version 3) derives a key per packet; it is reported beside, not compared with,
// the CBC and OFB paths.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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
    context.MultiMediaDataEncrypt(packet.data(), uint32_t(packet.size()), &out, &length, kHeader);
    const std::vector<uint8_t> sealed(out, out + length);
    for (auto _ : state) {
        const int rv = encrypt ? context.MultiMediaDataEncrypt(packet.data(), uint32_t(packet.size()), &out,
                                                               &length, kHeader)
                               : context.MultiMediaDataDecrypt(sealed.data(), uint32_t(sealed.size()), &out,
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

// Raw EVP over the bytes the variant enciphers: the frame (CBC, GCM) or the payload (OFB),
// with a context keyed once (GCM: re-keyed per packet, without the derivation).
void RawEvp(benchmark::State& state, bool encrypt) {
    const auto payload = static_cast<size_t>(state.range(0));
    const int64_t variant = state.range(1);
    const bool gcm = variant == kV3Gcm;
    const size_t frame = (payload + 1 + 15) / 16 * 16;
    const size_t bytes = variant == kV2Ofb ? payload : frame;
    const EVP_CIPHER* cipher = gcm ? EVP_aes_256_gcm() : (variant == kV2Ofb ? EVP_aes_128_ofb() : EVP_aes_128_cbc());
    const std::vector<uint8_t> key = Bytes(32, 5);
    const std::vector<uint8_t> iv = Iv();
    std::vector<uint8_t> in = Bytes(bytes + 16, 2);
    std::vector<uint8_t> out(bytes + 64);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> tag(16);
    if (gcm && !encrypt) {
        // Something that authenticates: seal it once.
        int n = 0;
        EVP_CIPHER_CTX* sealer = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(sealer, cipher, key.data(), iv.data(), nullptr);
        std::vector<uint8_t> plain = in;
        EVP_EncryptUpdate(sealer, in.data(), &n, plain.data(), int(bytes));
        EVP_EncryptFinal_ex(sealer, in.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(sealer, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
        EVP_CIPHER_CTX_free(sealer);
    }
    for (auto _ : state) {
        int n = 0;
        int m = 0;
        EVP_CipherInit_ex2(ctx, nullptr, gcm ? key.data() : nullptr, iv.data(), encrypt ? 1 : 0, nullptr);
        if (gcm && !encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(bytes));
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
    constexpr size_t kBatch = 4096;
    std::vector<std::vector<uint8_t>> batch;
    std::vector<int> lengths;
    for (size_t i = 0; i < kBatch; ++i) {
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
        if (next == kBatch) {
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

}  // namespace

int main(int argc, char** argv) {
    if (srtp_init() != srtp_err_status_ok) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    srtp_shutdown();
    return 0;
}
