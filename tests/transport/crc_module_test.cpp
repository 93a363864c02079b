/*
 * Checks a module that appends a 16-byte enciphered trailer to an outgoing packet and, on an
 * incoming one, verifies the trailer and takes it off. Expected trailers come from a separate
 * reference script rather than from the module, so a mistake made alike in both directions cannot
 * hide. A test usually collects its requests, runs the script once and then reads the answers by
 * position. Packets and keys are built from seeds, so the same bytes can be made again wherever
 * they are needed. Refusals are checked by return code, by the untouched packet and by the
 * captured log.
 */
#include "transport/crc_module.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "chain_shapes.h"
#include "support/block_util.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/script_batch.h"

using _NEWCS_::CMmCrcModule;
using testsupport::ChainOf;
using testsupport::Readable;
using testsupport::ToHex;

namespace {

// Wider than 32 bits, so an id cut short on its way to the log would not match the expected lines.
constexpr uint64_t kConfId = 9876543210123ull;
constexpr uint32_t kUserId = 4242;
constexpr uint8_t kSessionType = 4;

// The same length and seed give the same bytes. The i >> 8 term keeps one 256-byte stretch from
// repeating the one before: with seed 1, byte 0 is 1 and byte 256 is 2. Without it both would be
// 1, because 256 * 31 is a multiple of 256.
std::vector<uint8_t> Pattern(size_t aLength, uint8_t aSeed)
{
    std::vector<uint8_t> bytes(aLength);
    for (size_t i = 0; i < aLength; ++i) bytes[i] = uint8_t(aSeed + i * 31 + (i >> 8));
    return bytes;
}

CCmString Text(const std::vector<uint8_t>& aBytes)
{
    // Built from a pair of iterators, so zero bytes inside the pattern are kept instead of ending
    // the text.
    return CCmString(std::string(aBytes.begin(), aBytes.end()));
}

std::string Hex(const CCmString& aText)
{
    return ToHex(aText.data(), aText.size());
}

std::vector<uint8_t> Concat(std::vector<uint8_t> aHead, const std::vector<uint8_t>& aTail)
{
    aHead.insert(aHead.end(), aTail.begin(), aTail.end());
    return aHead;
}

struct Key {
    CCmString key;
    CCmString iv;
};

// The IV has its own seed so that it does not simply repeat the start of the key: with seed 1 the
// key begins with 0x01 and the IV with 0x5b. Keys of different sizes from one seed share their
// first bytes.
Key MakeKey(size_t aKeyLength, uint8_t aSeed)
{
    return {Text(Pattern(aKeyLength, aSeed)), Text(Pattern(16, aSeed ^ 0x5a))};
}

// Requests of tests/transport/crc_reference.py.
std::string TrailerRequest(const Key& aKey, const std::vector<uint8_t>& aPacket,
                           const std::string& aPadHex = "")
{
    std::string request =
        "trailer key=" + Hex(aKey.key) + " iv=" + Hex(aKey.iv) + " packet=" + ToHex(aPacket);
    if (!aPadHex.empty()) request += " pad=" + aPadHex;
    return request;
}

// Callers pick answers by position, so they must read them in the order in which they built the
// requests.
std::vector<std::string> Reference(const std::vector<std::string>& aRequests)
{
    return testsupport::RunScriptBatch("tests/transport/crc_reference.py", aRequests);
}

// Counts empty blocks too, which a look at the readable bytes alone would miss.
size_t BlockCount(const CCmMessageBlock& aChain)
{
    size_t count = 0;
    for (const CCmMessageBlock* mb = &aChain; mb != nullptr; mb = mb->GetNext()) ++count;
    return count;
}

// The last block of the chain even when it holds no bytes. The pointer belongs to the chain and
// must not be destroyed on its own.
CCmMessageBlock* LastOf(CCmMessageBlock& aChain)
{
    CCmMessageBlock* last = &aChain;
    while (last->GetNext() != nullptr) last = last->GetNext();
    return last;
}

std::unique_ptr<CCmMessageBlock> PacketBlock(const std::vector<uint8_t>& aBytes)
{
    return testsupport::BlockOf(aBytes);
}

class CrcModuleTest : public ::testing::Test {
protected:
    // In place before the test body builds a module, so the constructor's log line is captured as
    // well.
    testsupport::FreshLogCapture m_log;
};

// Trailers of every packet length and key size against the reference, both directions,
// on one module per key size: the IV starts afresh with every packet.
TEST_F(CrcModuleTest, TrailersMatchTheReference)
{
    // The lengths sit around the limits: the shortest packet, one trailer's length and a byte
    // more, the 32 covered bytes and a byte more, and 70000, which does not fit in 16 bits.
    const std::vector<size_t> lengths = {1, 16, 17, 32, 33, 1000, 70000};
    const std::vector<size_t> keySizes = {16, 24, 32};
    std::vector<std::string> requests;
    for (size_t keySize : keySizes) {
        for (size_t length : lengths) {
            const auto packet = Pattern(length, uint8_t(length));
            // Two requests for each packet, the sending key first and the receiving key second.
            // The loop below takes its answers in exactly this order, 3 * 7 * 2 = 42 in all.
            requests.push_back(TrailerRequest(MakeKey(keySize, 1), packet));
            requests.push_back(TrailerRequest(MakeKey(keySize, 2), packet));
        }
    }
    const auto answers = Reference(requests);
    size_t at = 0;
    for (size_t keySize : keySizes) {
        const Key sending = MakeKey(keySize, 1);
        const Key receiving = MakeKey(keySize, 2);
        CMmCrcModule module(kConfId, kUserId, kSessionType);
        // The directions get different keys, so a module that mixed them up would fail on both
        // halves of the loop below.
        module.SetDecryptKey(receiving.key, receiving.iv);
        module.SetEncryptKey(sending.key, sending.iv);
        for (size_t length : lengths) {
            SCOPED_TRACE("key " + std::to_string(keySize) + " bytes, packet " + std::to_string(length) +
                         " bytes");
            const auto packet = Pattern(length, uint8_t(length));
            const std::string& sent = answers[at++];
            const std::string& heard = answers[at++];

            auto out = PacketBlock(packet);
            module.GenerateCrcCipher(*out);
            EXPECT_EQ(Readable(*out), ToHex(packet) + sent);

            // The incoming packet carries the script's trailer, made with the receiving key, and
            // not the one the module has just produced.
            auto in = PacketBlock(Concat(packet, testsupport::Hex(heard)));
            EXPECT_EQ(module.VerifyCrcCipher(*in), CM_OK);
            EXPECT_EQ(in->GetChainedLength(), length);
            EXPECT_EQ(Readable(*in), ToHex(packet));
        }
    }
}

// Only the first 32 bytes and the length's low 16 bits are covered.
TEST_F(CrcModuleTest, CoversTheLengthAndTheFirst32Bytes)
{
    const Key key = MakeKey(24, 3);
    // One key serves both directions here, so the module can check packets that it sealed itself.
    CMmCrcModule module(kConfId, kUserId, kSessionType);
    module.SetEncryptKey(key.key, key.iv);
    module.SetDecryptKey(key.key, key.iv);

    auto trailerOf = [&](const std::vector<uint8_t>& aPacket) {
        auto block = PacketBlock(aPacket);
        module.GenerateCrcCipher(*block);
        // Readable() gives two hex digits to a byte, so skipping twice the packet's size leaves
        // the 32 digits of the trailer.
        return Readable(*block).substr(aPacket.size() * 2);
    };
    const auto long70000 = Pattern(70000, 9);
    // 70000 - 65536 = 4464, so both packets have the same low 16 bits of length as well as the
    // same first 32 bytes. Their trailers must be equal although one packet is far longer.
    const std::vector<uint8_t> short4464(long70000.begin(), long70000.begin() + (70000 - 65536));
    EXPECT_EQ(trailerOf(long70000), trailerOf(short4464));
    const auto p32 = Pattern(32, 4);
    auto p1000 = Pattern(1000, 4);
    // Both packets start with the same 32 bytes, so only the length can make these trailers
    // differ.
    EXPECT_NE(trailerOf(p32), trailerOf(p1000));

    struct Flip {
        size_t at;
        CmResult expected;
    };
    // Byte 31 is the last one covered and byte 32 the first one that is not; 0 and 999 are the two
    // ends of the packet.
    for (const Flip flip :
         {Flip{31, CM_ERROR_FAILURE}, Flip{0, CM_ERROR_FAILURE}, Flip{32, CM_OK}, Flip{999, CM_OK}}) {
        SCOPED_TRACE("byte " + std::to_string(flip.at) + " changed");
        auto sent = PacketBlock(p1000);
        module.GenerateCrcCipher(*sent);
        CCmString wire = sent->FlattenChained();
        wire[flip.at] = char(wire[flip.at] ^ 0x01);
        CCmMessageBlock received(uint32_t(wire.size()), wire.data(), 0, uint32_t(wire.size()));
        EXPECT_EQ(module.VerifyCrcCipher(received), flip.expected);
        // A check that passes removes the trailer; one that fails leaves all 1000 + 16 bytes.
        EXPECT_EQ(received.GetChainedLength(), flip.expected == CM_OK ? 1000u : 1016u);
    }
}

TEST_F(CrcModuleTest, EdgeCasesOfTheCheck)
{
    const Key key = MakeKey(16, 5);
    const Key wrong = MakeKey(16, 6);
    const auto packet = Pattern(40, 7);
    // Fourteen bytes, which together with the two of the CRC fill the 16-byte trailer.
    const std::string padded = "0102030405060708090a0b0c0d0e";
    // Answer 0 is a trailer with the padding above, answer 1 one without given padding, and answer
    // 2 the plain CRC as text, which goes into the expected log line unchanged.
    const auto answers = Reference(
        {TrailerRequest(key, packet, padded), TrailerRequest(key, packet), "crc packet=" + ToHex(packet)});
    CMmCrcModule module(kConfId, kUserId, kSessionType);
    module.SetDecryptKey(key.key, key.iv);

    // Padding bytes that decipher to anything: the CRC alone decides.
    auto withPad = PacketBlock(Concat(packet, testsupport::Hex(answers[0])));
    EXPECT_EQ(module.VerifyCrcCipher(*withPad), CM_OK);
    EXPECT_EQ(Readable(*withPad), ToHex(packet));

    // Too short to hold a trailer and a byte.
    for (size_t length : {0, 1, 15, 16}) {
        auto block = PacketBlock(Pattern(length, 1));
        // Each length is judged by its own log line, not by those of the rounds before.
        m_log.Clear();
        EXPECT_EQ(module.VerifyCrcCipher(*block), CM_ERROR_INVALID_ARG) << length;
        EXPECT_EQ(block->GetChainedLength(), length);
        EXPECT_EQ(m_log.Count("data length error, len =" + std::to_string(length), 1), 1u) << length;
    }

    // A wrong key: both CRC values are logged, the packet keeps its trailer.
    const auto opened =
        Reference({"open key=" + Hex(wrong.key) + " iv=" + Hex(wrong.iv) + " trailer=" + answers[1]});
    // Deciphering with the wrong key shows which CRC the module will believe it received. The low
    // byte comes first: bytes 0x34 0x12 would be 0x1234, logged as 4660.
    const auto plain = testsupport::Hex(opened[0]);
    const unsigned receivedCrc = plain[0] | plain[1] << 8;
    CMmCrcModule wrongModule(kConfId, kUserId, kSessionType);
    wrongModule.SetDecryptKey(wrong.key, wrong.iv);
    const auto wire = Concat(packet, testsupport::Hex(answers[1]));
    auto block = PacketBlock(wire);
    m_log.Clear();
    EXPECT_EQ(wrongModule.VerifyCrcCipher(*block), CM_ERROR_FAILURE);
    EXPECT_EQ(Readable(*block), ToHex(wire));
    EXPECT_EQ(
        m_log.Count("failed crc in PDU is " + std::to_string(receivedCrc) + ", calculate is " + answers[2] +
                        ", dwDataLen=40 ConfID = 9876543210123, UserID=4242, SessionType=4",
                    3),
        1u)
        << m_log.Find("failed crc");
}

TEST_F(CrcModuleTest, WithoutKeysNothingIsAddedOrAccepted)
{
    CMmCrcModule module(kConfId, kUserId, kSessionType);
    // Sixty bytes are enough for a trailer and a packet, so the refusal below comes from the
    // missing key and not from the length check.
    const auto packet = Pattern(60, 1);
    auto block = PacketBlock(packet);
    module.GenerateCrcCipher(*block);
    EXPECT_EQ(Readable(*block), ToHex(packet));
    EXPECT_EQ(m_log.Count("encrypt key not set ConfID = 9876543210123, UserID=4242, SessionType=4", 1), 1u);
    // A missing key has its own result, distinct from the CM_ERROR_FAILURE of a check that was
    // made and did not match.
    EXPECT_EQ(module.VerifyCrcCipher(*block), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(m_log.Count("decrypt key not set", 1), 1u);
    EXPECT_EQ(block->GetChainedLength(), 60u);
}

TEST_F(CrcModuleTest, ConstructorLogsTheIdsAndTheFipsFlag)
{
    CMmCrcModule module(kConfId, kUserId, kSessionType);
    // Whether FIPS is enabled depends on how OpenSSL is set up on the machine, so the expected
    // flag is read from the library instead of being written down here.
    EXPECT_EQ(m_log.Count("ConfID=9876543210123, UserID=4242, SessionType=4, bFIPSMode=" +
                              std::to_string(EVP_default_properties_is_fips_enabled(nullptr)),
                          1),
              1u);
}

// Keys of 16, 24 or 32 bytes with IVs of 16 are taken; anything else leaves the
// direction without a key, also one that had a key before.
TEST_F(CrcModuleTest, KeyAndIvLengths)
{
    struct Case {
        size_t key;
        size_t iv;
        bool accepted;
    };
    const Case cases[] = {{16, 16, true},  {24, 16, true},  {32, 16, true},  {0, 16, false},  {15, 16, false},
                          {17, 16, false}, {31, 16, false}, {33, 16, false}, {64, 16, false}, {24, 0, false},
                          {24, 15, false}, {24, 17, false}, {24, 32, false}, {0, 0, false}};
    const Key good = MakeKey(24, 8);
    const auto packet = Pattern(100, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key) + ", iv " + std::to_string(c.iv));
        const CCmString key = Text(Pattern(c.key, 3));
        const CCmString iv = Text(Pattern(c.iv, 4));
        EXPECT_EQ(CMmCrcModule::IsKeyAccepted(key, iv), c.accepted);
        // The second round starts from working keys. If a refused key left the old one in force,
        // the module would still add a trailer and the 100-byte expectation below would fail.
        for (bool keyedBefore : {false, true}) {
            CMmCrcModule module(kConfId, kUserId, kSessionType);
            if (keyedBefore) {
                module.SetEncryptKey(good.key, good.iv);
                module.SetDecryptKey(good.key, good.iv);
            }
            // Drops the lines logged for the good keys, so the counts below belong to the two
            // calls that follow.
            m_log.Clear();
            module.SetEncryptKey(key, iv);
            module.SetDecryptKey(key, iv);
            EXPECT_EQ(module.IsEncryptKeySet(), c.accepted);
            EXPECT_EQ(module.IsDecryptKeySet(), c.accepted);
            const std::string lengths =
                "strKey.length()=" + std::to_string(c.key) + ", strIv.length()=" + std::to_string(c.iv);
            // One line from each setter, written whether or not the key is taken. It names lengths
            // and ids, not the key.
            EXPECT_EQ(m_log.Count(lengths + " ConfID = 9876543210123, UserID=4242, SessionType=4", 1), 2u);
            EXPECT_EQ(m_log.Count("refused", 2), c.accepted ? 0u : 2u);

            auto block = PacketBlock(packet);
            module.GenerateCrcCipher(*block);
            EXPECT_EQ(block->GetChainedLength(), c.accepted ? 116u : 100u);
            const CmResult checked = module.VerifyCrcCipher(*block);
            EXPECT_EQ(checked, c.accepted ? CM_OK : CM_ERROR_NOT_INITIALIZED);
            // Holds in both cases for different reasons: an accepted key added 16 bytes that the
            // check took off again, and a refused one added nothing.
            EXPECT_EQ(Readable(*block), ToHex(packet));
        }
    }
}

TEST_F(CrcModuleTest, NoLogLineCarriesAKeyOrIv)
{
    // Printable key material, so that it would show in a text line as well as in hex.
    const CCmString encryptKey = "q7Wz-outgoing-material-1";
    // At 32 characters this is as valid a key as the 24 of the outgoing one; the IV below has the
    // required 16.
    const CCmString decryptKey = "p3Xv-incoming-material-123456789";
    const CCmString iv = "m9Ty-start-block";
    // Twenty characters, a length refused both as a key and as an IV. It is used once in each
    // role, so both refusals get a chance to log it.
    const CCmString badKey = "k5Ru-odd-length-key!";
    {
        // The module is gone before the lines are read, so anything logged while it is destroyed
        // is searched too.
        CMmCrcModule module(kConfId, kUserId, kSessionType);
        module.SetEncryptKey(encryptKey, iv);
        module.SetDecryptKey(decryptKey, iv);
        auto block = PacketBlock(Pattern(80, 1));
        module.GenerateCrcCipher(*block);
        EXPECT_EQ(module.VerifyCrcCipher(*block), CM_ERROR_FAILURE);  // the other key: a failed check
        module.SetEncryptKey(badKey, iv);
        module.SetDecryptKey(decryptKey, badKey);
        module.GenerateCrcCipher(*block);
        EXPECT_EQ(module.VerifyCrcCipher(*block), CM_ERROR_NOT_INITIALIZED);
    }
    // With no lines captured the loop below would check nothing and still pass.
    ASSERT_FALSE(m_log.Lines().empty());
    for (const auto& line : m_log.Lines()) {
        for (const CCmString& secret : {encryptKey, decryptKey, iv, badKey}) {
            std::string hex = Hex(secret);
            std::string upper = hex;
            for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            // Searching for the first 8 characters also catches a line that shows just the
            // beginning of a secret. The hex searches use 16 digits, which are the same 8 bytes.
            EXPECT_EQ(line.text.find(secret.substr(0, 8)), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find(hex.substr(0, 16)), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find(upper.substr(0, 16)), std::string::npos) << line.text;
        }
    }
}

TEST_F(CrcModuleTest, GenerateNewKeyReplacesBothStrings)
{
    // The old key is longer than the new one and the old IV shorter, so the sizes below come out
    // right only if both strings are replaced, not appended to or overwritten in part.
    CCmString key = "an old key that is longer than twenty-four bytes";
    CCmString iv = "old";
    CMmCrcModule::GenerateNewKey(key, iv);
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(iv.size(), 16u);
    CCmString key2;
    CCmString iv2;
    CMmCrcModule::GenerateNewKey(key2, iv2);
    // Two calls must not agree; a fixed key would pass the size checks and fail here.
    EXPECT_NE(key, key2);
    EXPECT_NE(iv, iv2);
    EXPECT_TRUE(CMmCrcModule::IsKeyAccepted(key, iv));
}

// Where the trailer goes: after the chain's last readable byte, in the last block only
// when it has room and nobody else holds its bytes.
TEST_F(CrcModuleTest, TrailerGoesAtTheEndOfTheChain)
{
    using namespace chainshapes;
    struct Layout {
        const char* name;
        // Each pair is a block's readable bytes and the free room behind them. {200, 16} just
        // holds a trailer, while {200, 15} is one byte short and forces a new block.
        Blocks blocks;
        Holder last;
        // True when the trailer is expected in the last block's own room, false when the chain
        // must grow by one block.
        bool inPlace;
    };
    const Layout layouts[] = {
        {"one block with room", {{200, 16}}, kOwn, true},
        {"one block with room to spare", {{60, 100}}, kOwn, true},
        {"one full block", {{200, 0}}, kOwn, false},
        {"one block one byte short", {{200, 15}}, kOwn, false},
        {"one shared block with room", {{200, 64}}, kShared, false},
        {"one borrowed block with room", {{200, 64}}, kBorrowed, false},
        {"two blocks, room in the first only", {{100, 64}, {100, 0}}, kOwn, false},
        {"two blocks, room in the last", {{100, 0}, {100, 16}}, kOwn, true},
        {"two blocks, last shared", {{100, 0}, {100, 32}}, kShared, false},
        {"three blocks, room in the first two only", {{10, 64}, {20, 64}, {30, 0}}, kOwn, false},
        {"three blocks, room in the last", {{10, 0}, {20, 0}, {30, 40}}, kOwn, true},
        {"three blocks, last empty with room", {{50, 0}, {50, 0}, {0, 32}}, kOwn, true},
        {"three blocks, last shared", {{10, 0}, {20, 0}, {30, 40}}, kShared, false},
        {"three blocks, last borrowed", {{10, 0}, {20, 0}, {30, 40}}, kBorrowed, false},
    };
    const Key key = MakeKey(32, 11);
    std::vector<std::string> requests;
    for (const Layout& layout : layouts) {
        const uint32_t total = Total(layout.blocks);
        requests.push_back(TrailerRequest(key, Pattern(total, uint8_t(total))));
    }
    const auto answers = Reference(requests);

    CMmCrcModule module(kConfId, kUserId, kSessionType);
    module.SetEncryptKey(key.key, key.iv);
    module.SetDecryptKey(key.key, key.iv);
    for (size_t i = 0; i < std::size(layouts); ++i) {
        const Layout& layout = layouts[i];
        SCOPED_TRACE(layout.name);
        const uint32_t total = Total(layout.blocks);
        const auto packet = Pattern(total, uint8_t(total));

        Built built = Build(reinterpret_cast<const char*>(packet.data()), layout.blocks, layout.last);
        ASSERT_TRUE(built.chain);
        CCmMessageBlock* chain = built.chain.get();
        const std::vector<char>& borrowed = built.borrowed;
        CCmMessageBlock* last = LastOf(*chain);
        // Remembered before the trailer is added, to show afterwards that the last block still
        // uses the same data block.
        const CCmDataBlock* lastData = last->GetDataBlock();
        // A second holder of the last block's bytes. It has to be destroyed separately, which
        // happens below once its contents have been compared.
        CCmMessageBlock* other = layout.last == kShared ? last->DuplicateChained() : nullptr;
        const size_t blocksBefore = BlockCount(*chain);

        module.GenerateCrcCipher(*chain);
        EXPECT_EQ(Readable(*chain), ToHex(packet) + answers[i]);
        EXPECT_EQ(BlockCount(*chain), blocksBefore + (layout.inPlace ? 0 : 1));
        EXPECT_EQ(last->GetDataBlock(), lastData) << "the last block's bytes were copied";
        if (other != nullptr) {
            // The other holder must see just the last block's part of the packet, with no trailer
            // behind it.
            EXPECT_EQ(Readable(*other),
                      ToHex(std::vector<uint8_t>(packet.end() - layout.blocks.back().first, packet.end())));
            other->DestroyChained();
        }
        if (layout.last == kBorrowed) {
            // The room behind the borrowed bytes must still hold its fill, which proves that
            // nothing was written into memory the chain does not own.
            EXPECT_EQ(std::string(borrowed.begin() + layout.blocks.back().first, borrowed.end()),
                      std::string(layout.blocks.back().second, '\x77'));
        }

        // The check takes the trailer off again, and the next one fits in the same place.
        EXPECT_EQ(module.VerifyCrcCipher(*chain), CM_OK);
        EXPECT_EQ(Readable(*chain), ToHex(packet));
        // The same packet and key give the same trailer, so a byte left behind by the trim would
        // show up as a difference here.
        module.GenerateCrcCipher(*chain);
        EXPECT_EQ(Readable(*chain), ToHex(packet) + answers[i]);
        EXPECT_EQ(module.VerifyCrcCipher(*chain), CM_OK);
    }
}

// A received trailer may lie across blocks; it is trimmed from the chain's end, and a
// trim that cannot be done fails the check without moving anything.
TEST_F(CrcModuleTest, TrailerIsTrimmedFromTheChainsEnd)
{
    const Key key = MakeKey(16, 12);
    const auto packet = Pattern(100, 13);
    const auto answers = Reference({TrailerRequest(key, packet)});
    const auto wire = Concat(packet, testsupport::Hex(answers[0]));
    CMmCrcModule module(kConfId, kUserId, kSessionType);
    module.SetDecryptKey(key.key, key.iv);

    // Offsets at which the 116 bytes on the wire are cut; the trailer begins at 100. A cut at 104,
    // 108 and 112 spreads it over four blocks, four bytes in each, while {100, 100} and {116} put
    // an empty block in the middle and at the end.
    const std::vector<std::vector<size_t>> splits = {{},        {100},      {108},      {50},
                                                     {50, 100}, {50, 108},  {100, 108}, {101, 115},
                                                     {10, 20},  {100, 100}, {116},      {104, 108, 112}};
    for (const auto& split : splits) {
        SCOPED_TRACE("split at " + ::testing::PrintToString(split));
        auto chain = ChainOf(wire, split);
        EXPECT_EQ(module.VerifyCrcCipher(*chain), CM_OK);
        EXPECT_EQ(chain->GetChainedLength(), 100u);
        EXPECT_EQ(Readable(*chain), ToHex(packet));
    }

    struct Locked {
        std::vector<size_t> split;
        size_t block;  // which block is locked
        // A write lock stands in the way of the trim, a read lock already in the way of reading
        // the trailer, hence the different log texts.
        CCmMessageBlock::MFlag lock;
        const char* log;
    };
    // With a cut at 108 each block holds 8 bytes of the trailer. When the first one is locked, the
    // second must not be shortened either, or the chain would be left with 108 bytes.
    const Locked locked[] = {
        {{100}, 1, CCmMessageBlock::WRITE_LOCKED, "trim CipherCRC error"},
        {{108}, 1, CCmMessageBlock::WRITE_LOCKED, "trim CipherCRC error"},
        {{108}, 0, CCmMessageBlock::WRITE_LOCKED, "trim CipherCRC error"},
        {{}, 0, CCmMessageBlock::WRITE_LOCKED, "trim CipherCRC error"},
        {{100}, 1, CCmMessageBlock::READ_LOCKED, "peak CipherCRC error, ret ="},
    };
    for (const Locked& l : locked) {
        SCOPED_TRACE("split at " + ::testing::PrintToString(l.split) + ", block " + std::to_string(l.block));
        auto chain = ChainOf(wire, l.split);
        CCmMessageBlock* target = chain.get();
        for (size_t b = 0; b < l.block; ++b) target = target->GetNext();
        if (l.lock == CCmMessageBlock::WRITE_LOCKED)
            target->LockWriting();
        else
            target->LockReading();
        m_log.Clear();
        EXPECT_EQ(module.VerifyCrcCipher(*chain), CM_ERROR_FAILURE);
        EXPECT_EQ(chain->GetChainedLength(), wire.size());
        EXPECT_EQ(m_log.Count(l.log), 1u) << l.log;
        // A read-locked block does not give out its bytes, so for that case the length above has
        // to be enough.
        if (l.lock == CCmMessageBlock::WRITE_LOCKED) {
            EXPECT_EQ(Readable(*chain), ToHex(wire));
        }
    }
}

}  // namespace
