// The simulator's trailer code against CRC-16/XMODEM's check value and an independent
// Python reference (python3-cryptography's AES-CBC, its own CRC).

#include "sim/crc.h"

#include <gtest/gtest.h>

#include <sstream>

#include "command.h"
#include "sim/wire.h"
#include "support/hex.h"

namespace {

// The bytes step by 7 modulo 256, so Packet(3, 5) is 5, 12, 19 and the pattern repeats every 256
// bytes. The Python reference gets only the length and the seed and builds the packet from them,
// so both sides must keep the same formula.
std::string Packet(size_t aLength, int aSeed)
{
    std::string p(aLength, '\0');
    for (size_t i = 0; i < aLength; ++i) p[i] = static_cast<char>((7 * i + aSeed) % 256);
    return p;
}

// Bytes climb by 3 from aFirst, so Key(16, 2) runs from 2 to 47, and two keys with different first
// values differ in every byte.
std::string Key(size_t aLength, int aFirst)
{
    std::string k(aLength, '\0');
    for (size_t i = 0; i < aLength; ++i) k[i] = static_cast<char>(aFirst + 3 * i);
    return k;
}

TEST(SimCrc, Crc16XmodemCheckValue)
{
    EXPECT_EQ(sim::Crc16Xmodem("123456789"), 0x31C3);
    EXPECT_EQ(sim::Crc16Xmodem(""), 0);
    // The start value carries a computation on.
    EXPECT_EQ(sim::Crc16Xmodem("6789", sim::Crc16Xmodem("12345")), 0x31C3);
}

TEST(SimCrc, TrailersMatchThePythonReference)
{
    const size_t lengths[] = {1, 16, 17, 32, 33, 1000, 70000};
    const size_t keyLengths[] = {16, 24, 32};
    std::string args;
    std::vector<std::string> ours;
    int seed = 0;
    for (size_t keyLength : keyLengths)
        for (size_t length : lengths) {
            const sim::CrcKeys keys{Key(keyLength, seed), Key(16, 100 + seed)};
            const std::string packet = Packet(length, seed);
            ours.push_back(sim::ToHex(sim::MakeTrailer(packet, keys)));
            // One argument per case, its parts joined by colons. The loops make 3 x 7 = 21 of
            // them, and the reference's output is matched to ours by position, so both lists have
            // to grow in the same order.
            args += " " + sim::ToHex(keys.key) + ":" + sim::ToHex(keys.iv) + ":" + std::to_string(length) +
                    ":" + std::to_string(seed);
            ++seed;
        }
    auto [out, rc] = simtest::RunCommand("/usr/bin/python3 " +
                                         testsupport::SourcePath("tests/sim/trailer_reference.py") + args);
    ASSERT_EQ(rc, 0) << out;
    std::istringstream lines(out);
    std::string line;
    for (const std::string& expected : ours) {
        ASSERT_TRUE(std::getline(lines, line)) << out;
        // ToHex writes capitals, so the reference's line is raised to capitals before the
        // comparison.
        for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(expected, line);
    }
}

TEST(SimCrc, CheckStripsGoodTrailersAndRefusesTheRest)
{
    const sim::CrcKeys keys{Key(24, 1), Key(16, 2)};
    const sim::CrcKeys other{Key(24, 9), Key(16, 2)};
    const std::string packet = Packet(40, 5);
    const std::string wire = packet + sim::MakeTrailer(packet, keys);
    std::string_view stripped;
    EXPECT_EQ(sim::CheckTrailer(wire, keys, &stripped), sim::TrailerVerdict::kGood);
    EXPECT_EQ(stripped, packet);
    // The other key pair shares the IV, so the key alone makes the check fail.
    EXPECT_EQ(sim::CheckTrailer(wire, other), sim::TrailerVerdict::kBadCrc);
    // A trailer takes 16 bytes, so 16 bytes alone leave no room for a packet.
    EXPECT_EQ(sim::CheckTrailer(wire.substr(0, 16), keys), sim::TrailerVerdict::kTooShort);
    EXPECT_EQ(sim::CheckTrailer(wire, sim::CrcKeys{}), sim::TrailerVerdict::kNoKeys);
    // 17 bytes: one packet byte under a length of 1.
    const std::string one = "A" + sim::MakeTrailer("A", keys);
    EXPECT_EQ(sim::CheckTrailer(one, keys), sim::TrailerVerdict::kGood);
    // A changed byte past the first 32 is not covered; one within them is.
    std::string late = wire;
    late[35] ^= 1;
    EXPECT_EQ(sim::CheckTrailer(late, keys), sim::TrailerVerdict::kGood);
    std::string early = wire;
    early[3] ^= 1;
    EXPECT_EQ(sim::CheckTrailer(early, keys), sim::TrailerVerdict::kBadCrc);
    // Lengths 65,536 apart give the same trailer over the same first bytes.
    const std::string big = Packet(70000, 0);
    // 70,000 - 65,536 = 4,464, so the shorter packet still holds the 32 covered bytes and only the
    // length could tell the two apart.
    EXPECT_EQ(sim::MakeTrailer(big, keys), sim::MakeTrailer(big.substr(0, 70000 - 65536), keys));
}

}  // namespace
