// CNewMultMediaEncrypt: media frames of every pad count and mode checked both ways against
// the independent Python reference, header handling, key versions, buffer growth and the
// refusals.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reference.h"
#include "security/aes_core.h"
#include "security/gcm_packet.h"
#include "security/new_mult_media_encrypt.h"
#include "support/hex.h"
#include "support/log_capture.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

// The three ids go into CreateIV and into the key derivation, and the reference receives the same
// numbers as conf, site and meeting. Both sides must be given the same three, or neither the keys
// nor the packets agree.
constexpr uint32_t kConf = 0x01020304;
constexpr uint32_t kSite = 77;
constexpr uint32_t kMeeting = 123456789;
// RefusedInitialisations also searches the log for this text, so it has to stay unusual enough not
// to turn up in a log line by chance.
const std::string kText = "b9d2c1f0e8a7";  // the configuration random text

// Byte i is seed + 31 * i cut to 8 bits, so seed 1 gives 1, 32, 63. As 31 is odd, no value comes
// twice within 256 bytes, and a shifted or swapped block shows in a comparison. One seed gives the
// same leading bytes at every length, which RefusedInitialisations relies on.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 31);
    return v;
}

// Derived from the ids alone, without a seed, so every call gives the same 16 bytes. The checks
// are EXPECT because gtest's ASSERT macros return without a value and do not compile in a function
// that returns one.
std::vector<uint8_t> Iv() {
    std::vector<uint8_t> iv(16);
    uint32_t length = 0;
    EXPECT_EQ(CNewMultMediaEncrypt::CreateIV(nullptr, 0, kConf, kSite, kMeeting, iv.data(), &length), CM_OK);
    EXPECT_EQ(length, 16u);
    return iv;
}

// On failure bytes stays empty. The reverse does not hold: an empty packet succeeds with empty
// bytes, so rv has to be checked first.
struct Packet {
    int rv;
    std::vector<uint8_t> bytes;
};

// The context points out at a result buffer it keeps and uses again for later packets. The bytes
// are therefore copied before the next call, and nothing here frees out.
Packet Encrypt(CNewMultMediaEncrypt& context, const std::vector<uint8_t>& in, uint32_t header) {
    uint8_t* out = nullptr;
    uint32_t length = 0;
    Packet p{context.MultiMediaDataEncrypt(in.data(), uint32_t(in.size()), &out, &length, header), {}};
    if (p.rv == CM_OK) p.bytes.assign(out, out + length);
    return p;
}

// The header length must be the one used for sealing: the packet does not carry it, and it decides
// where the clear bytes end and the encrypted body starts.
Packet Decrypt(CNewMultMediaEncrypt& context, const std::vector<uint8_t>& in, uint32_t header) {
    uint8_t* out = nullptr;
    uint32_t length = 0;
    Packet p{context.MultiMediaDataDecrypt(in.data(), uint32_t(in.size()), &out, &length, header), {}};
    if (p.rv == CM_OK) p.bytes.assign(out, out + length);
    return p;
}

uint8_t g_random[16];
// Every call hands out the same bytes from the start of g_random and returns 1 for success. A
// length above 16 would read past the array.
int FixedRandom(unsigned char* buffer, int length) {
    std::memcpy(buffer, g_random, size_t(length));
    return 1;
}

// The random source hands out R1 = seed, R2 = seed * 3 + 1.
void InjectRandom(uint64_t seed) {
    // Each number is written low byte first, R1 into bytes 0-7 and R2 into bytes 8-15. Seed 1001
    // (0x3e9) gives e9 03 and six zeros, followed by 3004 (0xbbc) as bc 0b and six zeros.
    const uint64_t r[2] = {seed, seed * 3 + 1};
    for (int i = 0; i < 16; ++i) g_random[i] = uint8_t(r[i / 8] >> (8 * (i % 8)));
    torvel::security::SetGcmRandomSource(&FixedRandom);
}

// The name is the mode that results, while the other three fields are what is asked of Initialize.
// The last row shows that they can differ, so code that needs the real mode has to go by the name,
// as BodyLength does.
struct Mode {
    const char* name;  // as the reference names it
    uint16_t version;
    int stream;
    bool gcm;
};

const Mode kModes[] = {
    {"cbc", 1, 0, false},
    {"cbc", 2, 0, false},
    {"ofb", 2, 1, false},
    {"gcm", 2, 0, true},
    {"gcm", 3, 1, false},  // version 3 forces GCM on and stream mode off
};

// The expected size after the header. Block modes put one pad count byte before the payload and
// fill up to whole blocks: n = 1 needs 14 pad bytes (1 + 1 + 14 = 16), n = 15 needs none, and n =
// 16 needs 15 and makes 32. GCM adds 28 bytes to that, while OFB keeps the payload length and has
// no count byte.
size_t BodyLength(const Mode& mode, size_t n) {
    const size_t pad = (16 - (n + 1) % 16) % 16;
    if (std::string(mode.name) == "ofb") return n;
    return 1 + n + pad + (std::string(mode.name) == "gcm" ? 28 : 0);
}

// Works in two passes around one batch call. The first seals every packet and queues two reference
// commands for each, the second compares the answers. With 5 modes and 32 lengths that is 160
// packets and 320 commands, all answered by a single Python process.
TEST(MediaEncrypt, FramesOfEveryPadCountMatchTheReference) {
    const std::vector<uint8_t> iv = Iv();
    const uint32_t header = 17;
    std::vector<std::string> commands;
    std::vector<std::vector<uint8_t>> ours;
    std::vector<std::vector<uint8_t>> packets;
    for (const Mode& mode : kModes) {
        // One key command per row, in the order of kModes, so that keys[m] belongs to kModes[m].
        // The text is passed as hex.
        commands.push_back("key version=" + std::to_string(mode.version) + " text=" +
                           ToHex(kText.data(), kText.size()) + " conf=" + std::to_string(kConf) +
                           " site=" + std::to_string(kSite) + " meeting=" + std::to_string(kMeeting));
    }
    const std::vector<std::string> keys = crypto_test::RunReferenceBatch(commands);
    commands.clear();

    for (size_t m = 0; m < std::size(kModes); ++m) {
        const Mode& mode = kModes[m];
        CNewMultMediaEncrypt context;
        ASSERT_EQ(context.Initialize(1, kText.c_str(), nullptr, kConf, kSite, kMeeting, mode.stream, 1536,
                                     iv.data(), 16, mode.version, mode.gcm),
                  CM_OK)
            << m;
        // Payloads of 1 to 32 bytes: every pad count 0-15, twice.
        for (size_t n = 1; n <= 32; ++n) {
            const auto packet = Bytes(header + n, uint8_t(n));
            InjectRandom(1000 + n);
            Packet sealed = Encrypt(context, packet, header);
            // Taken out before the checks: a failing ASSERT leaves the test at once, and the fixed
            // source would stay installed for the tests that run after it.
            torvel::security::SetGcmRandomSource(nullptr);
            ASSERT_EQ(sealed.rv, CM_OK) << mode.name << " n=" << n;
            ASSERT_EQ(sealed.bytes.size(), header + BodyLength(mode, n)) << mode.name << " n=" << n;
            // The first 17 bytes must come through unencrypted.
            EXPECT_EQ(std::vector<uint8_t>(sealed.bytes.begin(), sealed.bytes.begin() + header),
                      std::vector<uint8_t>(packet.begin(), packet.begin() + header));
            ours.push_back(sealed.bytes);
            packets.push_back(packet);
            // The key is the reference's own result, not one read from the context, so an error in
            // our key derivation shows up here as differing packets.
            const std::string common =
                std::string(" mode=") + mode.name + " key=" + keys[m] + " iv=" + ToHex(iv) + " header=17";
            // r1 and r2 must repeat what InjectRandom handed out for this n: for n = 1 that is
            // 1001 and 3004. The encrypt command goes in before the decrypt command, and the
            // second pass depends on that order.
            commands.push_back("encrypt" + common + " packet=" + ToHex(packet) + " r1=" + std::to_string(1000 + n) +
                               " r2=" + std::to_string((1000 + n) * 3 + 1));
            commands.push_back("decrypt" + common + " packet=" + ToHex(sealed.bytes));
        }
    }
    const std::vector<std::string> answers = crypto_test::RunReferenceBatch(commands);

    // Counts packets across all modes in the order they were queued, so it must not restart with
    // each mode. The second mode with n = 1 is packet 32, and its answers are number 64 (encrypt)
    // and 65 (decrypt).
    size_t index = 0;
    for (size_t m = 0; m < std::size(kModes); ++m) {
        const Mode& mode = kModes[m];
        // A new context does the opening, so decryption cannot lean on state left behind by the
        // encryption.
        CNewMultMediaEncrypt context;
        ASSERT_EQ(context.Initialize(1, kText.c_str(), nullptr, kConf, kSite, kMeeting, mode.stream, 1536,
                                     iv.data(), 16, mode.version, mode.gcm),
                  CM_OK);
        for (size_t n = 1; n <= 32; ++n, ++index) {
            SCOPED_TRACE(std::string(mode.name) + " v" + std::to_string(mode.version) + " n=" + std::to_string(n));
            const std::string& theirs = answers[2 * index];
            EXPECT_EQ(ToHex(ours[index]), theirs) << "encryption differs from the reference";
            EXPECT_EQ(answers[2 * index + 1], ToHex(packets[index])) << "the reference cannot decrypt ours";
            // Opens the reference's packet rather than ours, which keeps the decryption check
            // meaningful even when the two encryptions differ.
            Packet opened = Decrypt(context, Hex(theirs), 17);
            ASSERT_EQ(opened.rv, CM_OK);
            EXPECT_EQ(opened.bytes, packets[index]) << "we cannot decrypt the reference's";
        }
    }
}

// Pins down where encryption begins. Only bytes beyond the header length are encrypted, and a
// packet with none is returned unchanged by both directions with CM_OK.
TEST(MediaEncrypt, HeaderLengths) {
    CNewMultMediaEncrypt context;
    const std::vector<uint8_t> iv = Iv();
    ASSERT_EQ(context.Initialize(1, kText.c_str(), nullptr, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16, 2, false),
              CM_OK);
    struct Case {
        size_t length;
        uint32_t header;
        size_t expected;
    };
    // Worked sizes: 47 bytes with header 17 leave 30, which become 1 + 30 + 1 = 32, and 17 + 32 =
    // 49. With header 0 the whole packet of 30 becomes 32. The other four are no longer than their
    // header and keep their size, the empty one included.
    for (const Case& c : {Case{47, 17, 49}, Case{30, 0, 32}, Case{17, 17, 17}, Case{10, 17, 10}, Case{0, 17, 0},
                          Case{40, 100, 40}}) {
        const auto packet = Bytes(c.length, 3);
        Packet sealed = Encrypt(context, packet, c.header);
        ASSERT_EQ(sealed.rv, CM_OK) << c.length << "/" << c.header;
        EXPECT_EQ(sealed.bytes.size(), c.expected) << c.length << "/" << c.header;
        if (c.length <= c.header) {
            EXPECT_EQ(sealed.bytes, packet) << "a short packet passes clear";
        }
        Packet opened = Decrypt(context, sealed.bytes, c.header);
        ASSERT_EQ(opened.rv, CM_OK);
        EXPECT_EQ(opened.bytes, packet);
    }
}

// The arguments are conf 2, site 3 and meeting 1, yet the digest input reads 1, 2, 3: the meeting
// id goes in first, then conf, then site, each as four bytes with the high byte first. Three
// different values make a swapped pair visible.
TEST(MediaEncrypt, CreateIvIsTheSecondHalfOfTheDigest) {
    uint8_t iv[16];
    uint32_t length = 0;
    ASSERT_EQ(CNewMultMediaEncrypt::CreateIV(nullptr, 0, 2, 3, 1, iv, &length), CM_OK);
    EXPECT_EQ(length, 16u);
    // SHA-256(00000001 00000002 00000003), bytes 16-31.
    EXPECT_EQ(ToHex(iv, 16), "c68e51d0881bf75e62b837ec9ea6f3a5");
    const auto seed = Hex("a1b2c3");
    // A null seed with length 0 is accepted above, and a real seed changes the digest. Only the
    // output pointer must not be null.
    ASSERT_EQ(CNewMultMediaEncrypt::CreateIV(seed.data(), 3, 2, 3, 1, iv, &length), CM_OK);
    EXPECT_EQ(ToHex(iv, 16), crypto_test::RunReference("iv seed=a1b2c3 conf=2 site=3 meeting=1"));
    EXPECT_EQ(CNewMultMediaEncrypt::CreateIV(nullptr, 0, 2, 3, 1, nullptr, &length), CM_ERROR_NULL_POINTER);
}

// The random bytes take the place that the configuration text has in Initialize: the reference
// derives the same key when they are given as its text. Stream mode with version 1 gives OFB, so
// the reference needs no r1 and r2.
TEST(MediaEncrypt, InitialExDerivesFromTheRandomBytes) {
    const auto random = Bytes(24, 9);
    const std::vector<uint8_t> iv = Iv();
    CNewMultMediaEncrypt context;
    ASSERT_EQ(context.InitialEx(random.data(), 24, kConf, kSite, kMeeting, 1, 1536, iv.data(), 16, 1, false), CM_OK);
    const auto packet = Bytes(60, 1);
    Packet sealed = Encrypt(context, packet, 17);
    ASSERT_EQ(sealed.rv, CM_OK);
    const std::string key = crypto_test::RunReference("key version=1 text=" + ToHex(random) + " conf=" +
                                                      std::to_string(kConf) + " site=" + std::to_string(kSite) +
                                                      " meeting=" + std::to_string(kMeeting));
    EXPECT_EQ(ToHex(sealed.bytes), crypto_test::RunReference("encrypt mode=ofb key=" + key + " iv=" + ToHex(iv) +
                                                             " header=17 packet=" + ToHex(packet)));

    // Captures from here on, so the count below covers just the two refused calls: one with a null
    // pointer, one with a length of 0.
    testsupport::FreshLogCapture log;
    EXPECT_EQ(context.InitialEx(nullptr, 24, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16, 1, false),
              CM_ERROR_FAILURE);
    EXPECT_EQ(context.InitialEx(random.data(), 0, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16, 1, false),
              CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("RandomNum: Null, "), 2u);
}

// All calls go to one context, and the last one succeeds, which shows that a refusal does not
// block a later initialisation. The log counts cover everything captured since the start of the
// test, so a new call placed in between can change them.
TEST(MediaEncrypt, RefusedInitialisations) {
    const std::vector<uint8_t> iv = Iv();
    const auto key = Bytes(16, 5);
    testsupport::FreshLogCapture log;
    CNewMultMediaEncrypt context;

    EXPECT_EQ(context.Initialize(0, kText.c_str(), nullptr, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16, 2, false),
              CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("MasterKey, Not Supported, this = "), 1u);

    // An unknown key version would leave no key: refused at once.
    for (uint16_t version : {0, 4, 0xffff}) {
        // The values lie just below and just above the accepted versions 1 to 3, plus the largest
        // 16-bit number.
        EXPECT_EQ(context.Initialize(1, kText.c_str(), nullptr, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16,
                                     version, false),
                  CM_ERROR_INVALID_ARG)
            << version;
    }
    EXPECT_EQ(log.Count(" invaliable key version:4"), 1u);

    // Stream mode with GCM would lose the payload length.
    EXPECT_EQ(context.Initialize(1, kText.c_str(), nullptr, kConf, kSite, kMeeting, 1, 1536, iv.data(), 16, 2, true),
              CM_ERROR_INVALID_ARG);
    // The same conflict is refused by all three ways to initialise. Asking for stream mode with
    // version 3 is different: there stream mode is switched off and the call succeeds, as the last
    // row of kModes shows.
    EXPECT_EQ(context.InitialEx(key.data(), 16, kConf, kSite, kMeeting, 1, 1536, iv.data(), 16, 1, true),
              CM_ERROR_INVALID_ARG);
    EXPECT_EQ(context.InitialForE2E(key.data(), 16, 1, 1536, iv.data(), 16, true), CM_ERROR_INVALID_ARG);

    // The host's key must fit the cipher.
    EXPECT_EQ(context.InitialForE2E(nullptr, 16, 0, 1536, iv.data(), 16, false), CM_ERROR_FAILURE);
    EXPECT_EQ(context.InitialForE2E(key.data(), 0, 0, 1536, iv.data(), 16, false), CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("Null, "), 2u);
    // In CBC mode the host's key is the AES key itself, so 20 bytes cannot work. In GCM mode each
    // packet gets a key derived from it, so 20 bytes are accepted, but 73 are too many.
    const auto key20 = Bytes(20, 5);
    const auto key73 = Bytes(73, 5);
    EXPECT_EQ(context.InitialForE2E(key20.data(), 20, 0, 1536, iv.data(), 16, false), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(context.InitialForE2E(key73.data(), 73, 0, 1536, iv.data(), 16, true), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(context.InitialForE2E(key20.data(), 20, 0, 1536, iv.data(), 16, true), CM_OK);

    // None of the lines carries the key or the configuration text.
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find(kText), std::string::npos) << line.text;
        // This covers the 20- and 73-byte keys too: all three come from Bytes with seed 5, so the
        // hex of the longer ones begins with the hex of this one. A different seed for them would
        // lose that.
        EXPECT_EQ(line.text.find(ToHex(key)), std::string::npos) << line.text;
    }
}

TEST(MediaEncrypt, PacketsWithoutAUsableKeyFail) {
    const std::vector<uint8_t> iv = Iv();
    testsupport::FreshLogCapture log;
    // Key type 2 keeps no key: short packets pass clear, longer ones fail.
    CNewMultMediaEncrypt noKey;
    // Initialisation succeeds even though no key is kept; the failure only comes with the first
    // packet that has something to encrypt.
    ASSERT_EQ(noKey.Initialize(2, kText.c_str(), nullptr, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16, 2, false),
              CM_OK);
    EXPECT_EQ(Encrypt(noKey, Bytes(17, 1), 17).rv, CM_OK);
    // One byte more than the header is enough to need the key. The packet above it logs nothing,
    // hence the count of 1.
    EXPECT_EQ(Encrypt(noKey, Bytes(18, 1), 17).rv, CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("Encrypt Error, this = "), 1u);

    // Version 3 needs a 16-byte IV for its GCM packets.
    CNewMultMediaEncrypt noIv;
    // The missing IV is accepted here and refused per packet, in both directions.
    ASSERT_EQ(noIv.Initialize(1, kText.c_str(), nullptr, kConf, kSite, kMeeting, 0, 1536, nullptr, 0, 3, false),
              CM_OK);
    EXPECT_EQ(Encrypt(noIv, Bytes(40, 1), 17).rv, CM_ERROR_FAILURE);
    EXPECT_EQ(Decrypt(noIv, Bytes(90, 1), 17).rv, CM_ERROR_FAILURE);

    // A context never initialised has no buffers.
    CNewMultMediaEncrypt empty;
    // The two directions report a missing buffer with different codes and different log lines, so
    // both are checked separately.
    EXPECT_EQ(Encrypt(empty, Bytes(40, 1), 17).rv, CM_ERROR_FAILURE);
    EXPECT_EQ(Decrypt(empty, Bytes(40, 1), 17).rv, CM_ERROR_NULL_POINTER);
    EXPECT_EQ(log.Count("Buff Null, this = "), 1u);
    EXPECT_EQ(log.Count("CachBuff: Null, this = "), 1u);
}

TEST(MediaEncrypt, DamagedPacketsFailAndLeaveTheContextUsable) {
    const auto key = Hex("00112233445566778899aabbccddeeff");
    const auto iv = Hex("0f0e0d0c0b0a09080706050403020100");
    CNewMultMediaEncrypt cbc;
    ASSERT_EQ(cbc.InitialForE2E(key.data(), 16, 0, 1536, iv.data(), 16, false), CM_OK);

    // Frames made by hand: a pad count of 16, a pad count that leaves no payload, and a body
    // that is not whole blocks.
    auto frame = [&](std::vector<uint8_t> plain) {
        // Builds a packet with two clear bytes and a body encrypted with the context's own key and
        // IV. The pad count in the first plain byte can thus be set to values that Encrypt never
        // produces. The plain text has to be whole blocks, since no padding is added.
        std::vector<uint8_t> packet(2, 0xaa);
        std::vector<uint8_t> body(plain.size());
        EXPECT_EQ(EncryptData(plain.data(), int32_t(plain.size()), body.data(), key.data(), iv.data(), 128, 0, 1, 0),
                  int32_t(plain.size()));
        packet.insert(packet.end(), body.begin(), body.end());
        return packet;
    };
    std::vector<uint8_t> pad16(16, 0);
    // In one block, 15 bytes follow the count. A count of 16 is out of range, 15 leaves 15 - 15 =
    // 0 payload bytes, and 14 leaves one, the smallest frame that is accepted.
    pad16[0] = 16;
    std::vector<uint8_t> pad15(16, 0);
    pad15[0] = 15;
    std::vector<uint8_t> pad14(16, 0);
    pad14[0] = 14;
    EXPECT_EQ(Decrypt(cbc, frame(pad16), 2).rv, CM_ERROR_FAILURE);
    EXPECT_EQ(Decrypt(cbc, frame(pad15), 2).rv, CM_ERROR_FAILURE);
    // Comes after two refused frames on the same context. The result is the two header bytes and
    // the single zero payload byte.
    Packet one = Decrypt(cbc, frame(pad14), 2);
    ASSERT_EQ(one.rv, CM_OK);
    EXPECT_EQ(one.bytes, Hex("aaaa00"));
    EXPECT_EQ(Decrypt(cbc, Bytes(2 + 20, 1), 2).rv, CM_ERROR_FAILURE);

    CNewMultMediaEncrypt gcm;
    ASSERT_EQ(gcm.InitialForE2E(key.data(), 16, 0, 1536, iv.data(), 16, true), CM_OK);
    const auto packet = Bytes(47, 1);
    Packet sealed = Encrypt(gcm, packet, 17);
    ASSERT_EQ(sealed.rv, CM_OK);
    ASSERT_EQ(sealed.bytes.size(), 17u + 60u);
    // Flips one bit at offsets 17, 24 and so on up to 73, spread over the whole 60-byte body. GCM
    // authenticates the packet, so each flip has to be refused, whichever part it hits.
    for (size_t at = 17; at < sealed.bytes.size(); at += 7) {
        auto damaged = sealed.bytes;
        damaged[at] ^= 0x80;
        EXPECT_EQ(Decrypt(gcm, damaged, 17).rv, CM_ERROR_FAILURE) << at;
    }
    // The undamaged packet still opens after all those failures.
    Packet opened = Decrypt(gcm, sealed.bytes, 17);
    ASSERT_EQ(opened.rv, CM_OK);
    EXPECT_EQ(opened.bytes, packet);
}

TEST(MediaEncrypt, ResultBuffersGrowByDoubling) {
    const std::vector<uint8_t> iv = Iv();
    for (bool gcm : {false, true}) {
        testsupport::FreshLogCapture log;
        CNewMultMediaEncrypt context;
        // The GCM pass asks for version 3 and leaves the flag false, as version 3 turns GCM on by
        // itself. Both passes start with buffers of 1536 bytes.
        ASSERT_EQ(context.Initialize(1, kText.c_str(), nullptr, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16,
                                     gcm ? 3 : 2, false),
                  CM_OK);
        // The 2983 bytes after the header become a body of 1 + 2983 + 8 = 2992. That is more than
        // 1536 and fits 3072, so one doubling is enough, also with the GCM extra.
        const auto big = Bytes(3000, 1);
        Packet sealed = Encrypt(context, big, 17);
        ASSERT_EQ(sealed.rv, CM_OK);
        EXPECT_EQ(log.Count("ReAlloc BuffSize: 3072, this = "), 2u) << "result and frame buffer, gcm " << gcm;
        Packet opened = Decrypt(context, sealed.bytes, 17);
        ASSERT_EQ(opened.rv, CM_OK);
        EXPECT_EQ(opened.bytes, big);
        // Drops the lines logged so far, those of the decryption included, so the next count sees
        // a single encryption.
        log.Clear();
        // Kept at 3072: a second packet of the same size grows nothing.
        ASSERT_EQ(Encrypt(context, big, 17).rv, CM_OK);
        EXPECT_EQ(log.Count("ReAlloc"), 0u);
        // Here the body is 1 + 3083 + 4 = 3088 bytes, just over 3072, so both buffers double once
        // more.
        ASSERT_EQ(Encrypt(context, Bytes(3100, 2), 17).rv, CM_OK);
        EXPECT_EQ(log.Count("ReAlloc BuffSize: 6144, this = "), 2u) << "result and frame buffer, gcm " << gcm;
    }
}

// Covers the copy constructor and the assignment. CBC suits this because the same key and IV give
// the same bytes each time; GCM packets would differ through their random numbers.
TEST(MediaEncrypt, CopiesAreIndependent) {
    const std::vector<uint8_t> iv = Iv();
    CNewMultMediaEncrypt original;
    ASSERT_EQ(original.Initialize(1, kText.c_str(), nullptr, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16, 2, false),
              CM_OK);
    CNewMultMediaEncrypt copy(original);
    CNewMultMediaEncrypt assigned;
    assigned = original;
    const auto packet = Bytes(77, 4);
    Packet a = Encrypt(original, packet, 17);
    Packet b = Encrypt(copy, packet, 17);
    Packet c = Encrypt(assigned, packet, 17);
    ASSERT_EQ(a.rv, CM_OK);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.bytes, c.bytes);
    // Calls the context directly, because the Encrypt helper would hide the buffer address. Both
    // pointers start as null, so two failing calls would fail the comparison as well.
    uint8_t* outA = nullptr;
    uint8_t* outB = nullptr;
    uint32_t length = 0;
    original.MultiMediaDataEncrypt(packet.data(), 77, &outA, &length, 17);
    copy.MultiMediaDataEncrypt(packet.data(), 77, &outB, &length, 17);
    EXPECT_NE(outA, outB) << "a copy shares a result buffer";
    // A second initialisation replaces everything of the first.
    ASSERT_EQ(copy.Initialize(1, "other", nullptr, kConf, kSite, kMeeting, 0, 1536, iv.data(), 16, 2, false), CM_OK);
    EXPECT_NE(Encrypt(copy, packet, 17).bytes, a.bytes);
    // The original still opens its packet after the copy was given another key, so the copy's
    // change did not reach it.
    EXPECT_EQ(Decrypt(original, a.bytes, 17).bytes, packet);
}

}  // namespace
