/*
 * Makes and checks the encrypted 16-byte trailer that follows a media packet. TrailerCrc computes
 * a CRC over the packet's length and first bytes; MakeTrailer puts it into a block and encrypts
 * that with AES-CBC, and CheckTrailer decrypts the block and compares. Both directions go through
 * Block, which returns an empty string on failure.
 */
#include "sim/crc.h"

#include <openssl/evp.h>

#include <memory>

namespace sim {

namespace {

// The trailer is exactly one AES block, which is why Block accepts no other input size.
constexpr size_t kTrailer = 16;
// Packet bytes past the first 32 count only through the length.
constexpr size_t kCovered = 32;

// The key's length alone chooses the AES variant; null for other lengths makes Block give up.
const EVP_CIPHER* Cipher(size_t aKeyLength)
{
    switch (aKeyLength) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

// One block through AES-CBC without padding; empty on failure.
std::string Block(std::string_view aIn, const CrcKeys& aKeys, bool aEncrypt)
{
    const EVP_CIPHER* cipher = Cipher(aKeys.key.size());
    // Sizes are checked first because OpenSSL gets bare pointers and would read past a short key
    // or IV.
    if (!cipher || aKeys.iv.size() != 16 || aIn.size() != kTrailer) return {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx) return {};
    const auto* key = reinterpret_cast<const unsigned char*>(aKeys.key.data());
    const auto* iv = reinterpret_cast<const unsigned char*>(aKeys.iv.data());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, aEncrypt ? 1 : 0) != 1) return {};
    // With padding on, encrypting a full block would yield 32 bytes, and decrypting would demand
    // padding that the trailer does not have.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // Room for one block more than the input, the most an update may write.
    unsigned char out[2 * kTrailer];
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(aIn.data()),
                         static_cast<int>(aIn.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1 || n + tail != static_cast<int>(kTrailer))
        return {};
    return std::string(reinterpret_cast<char*>(out), kTrailer);
}

}  // namespace

uint16_t Crc16Xmodem(std::string_view aData, uint16_t aStart)
{
    uint16_t crc = aStart;
    for (char c : aData) {
        // Bits go in from the top. Byte 0x01 on a zero CRC gives 0x0100; seven shifts bring
        // 0x8000, and the eighth drops the top bit and leaves 0x1021.
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(c) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint16_t TrailerCrc(std::string_view aPacket)
{
    const size_t length = aPacket.size();
    std::string covered;
    // The length goes in low byte first: a 300-byte packet (0x012C) puts 2C 01 before its first 32
    // bytes. A shorter packet is covered whole.
    covered.push_back(static_cast<char>(length & 0xFF));
    covered.push_back(static_cast<char>((length >> 8) & 0xFF));
    covered.append(aPacket.substr(0, kCovered));
    return Crc16Xmodem(covered);
}

std::string MakeTrailer(std::string_view aPacket, const CrcKeys& aKeys)
{
    const uint16_t crc = TrailerCrc(aPacket);
    std::string plain(kTrailer, '\0');
    // The CRC's low byte comes first, as CheckTrailer reads it back; the other 14 bytes stay zero.
    plain[0] = static_cast<char>(crc & 0xFF);
    plain[1] = static_cast<char>(crc >> 8);
    return Block(plain, aKeys, true);
}

TrailerVerdict CheckTrailer(std::string_view aWire, const CrcKeys& aKeys, std::string_view* aPacket)
{
    if (!aKeys.Usable()) return TrailerVerdict::kNoKeys;
    // A wire of exactly 16 bytes would be a trailer without a packet, so it is too short as well.
    if (aWire.size() <= kTrailer) return TrailerVerdict::kTooShort;
    // A view into aWire, not a copy: what aPacket receives is valid only as long as the caller's
    // bytes are.
    const std::string_view packet = aWire.substr(0, aWire.size() - kTrailer);
    const std::string plain = Block(aWire.substr(packet.size()), aKeys, false);
    // A failed decryption is reported as a bad CRC. Only a good verdict writes aPacket.
    if (plain.size() != kTrailer) return TrailerVerdict::kBadCrc;
    // Only the CRC is compared; the 14 bytes after it are not looked at.
    const uint16_t got =
        static_cast<uint16_t>(static_cast<uint8_t>(plain[0]) | (static_cast<uint8_t>(plain[1]) << 8));
    if (got != TrailerCrc(packet)) return TrailerVerdict::kBadCrc;
    if (aPacket) *aPacket = packet;
    return TrailerVerdict::kGood;
}

const char* VerdictName(TrailerVerdict aVerdict)
{
    switch (aVerdict) {
        case TrailerVerdict::kGood:
            return "good";
        case TrailerVerdict::kTooShort:
            return "too short";
        case TrailerVerdict::kBadCrc:
            return "bad crc";
        default:
            return "no keys";
    }
}

}  // namespace sim
