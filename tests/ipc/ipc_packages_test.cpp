// Packages of a channel without a live channel: cutting, the receiver's rules, collecting
// and joining, with crafted packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostutil/ipc_packages.h"
#include "support/log_capture.h"

namespace dvoutil::ipc_detail {
namespace {

using Outcome = IpcPackageReceiver::Outcome;

// The factor is odd, so the values run through all 256 bytes before repeating. The added i / 1024
// shifts each package-sized block: block 0 starts with 0, block 1 with 1. Swapped or repeated
// neighbouring packages therefore show up in a comparison.
std::string patternBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 1024) & 0xFF);
    return bytes;
}

// The serial is taken by reference and moves on by one per package, so successive calls with the
// same variable number their messages as one running channel would. The timestamp is fixed at 5
// and no response is asked for; the tests below rely on both.
std::vector<IpcMetaPackage> cut(const std::string& bytes, uint16_t flags, uint32_t& serial, uint32_t maximum = 1024,
                                uint16_t commandId = 9, uint16_t invokeId = 3)
{
    std::vector<IpcMetaPackage> out;
    EXPECT_TRUE(cutIntoPackages(commandId, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<int32_t>(bytes.size()), flags, invokeId, 5, false, maximum,
                                [&] { return takeSerial(serial); }, out));
    return out;
}

// Starts out able to take commands at once, with room for 1024 packages per message. The extra
// bits switch on further rules, such as serial checking or encryption, without losing the basic
// ones.
struct ReadyReceiver : IpcPackageReceiver {
    explicit ReadyReceiver(uint32_t extra = 0)
    {
        flag = Read | Write | SupportFragmental | extra;
        maximumFragments = 1024;
        ready = true;
    }
};

// Feeds every package; the outcome of the last one.
Outcome feed(IpcPackageReceiver& receiver, const std::vector<IpcMetaPackage>& packages)
{
    Outcome outcome;
    for (size_t i = 0; i < packages.size(); ++i) {
        outcome = receiver.onPackage(packages[i]);
        // Only the last package may complete a message, so anything but Waiting earlier is a
        // failure. The expectation is not fatal: the remaining packages are still fed.
        if (i + 1 < packages.size()) {
            EXPECT_EQ(outcome.kind, Outcome::Waiting) << "package " << i;
        }
    }
    return outcome;
}

// The defaults form a short response: command 0 is a response, not a command. The serial stays 1
// however many are made, which works only while the receiver does not check serials.
IpcMetaPackage crafted(uint16_t flags, uint16_t length = 10, uint16_t commandId = 0, uint32_t serial = 1)
{
    IpcMetaPackage package{};
    package.sizeOfStruct = IpcMetaPackage::kSize;
    package.flags = flags;
    package.commandId = commandId;
    package.serial = serial;
    package.payloadLength = length;
    return package;
}

TEST(IpcPackagesTest, SerialsSkipZero)
{
    uint32_t next = 0;
    EXPECT_EQ(takeSerial(next), 1u);
    EXPECT_EQ(next, 2u);
    // At the top of the range 0xFFFFFFFF is still handed out; the next one is 1, not the 0 that
    // plain wrapping would give.
    next = 0xFFFFFFFF;
    EXPECT_EQ(takeSerial(next), 0xFFFFFFFFu);
    EXPECT_EQ(takeSerial(next), 1u);
}

TEST(IpcPackagesTest, CutAndJoinSizes)
{
    struct Case {
        size_t size;
        size_t packages;
    };
    // An empty message still costs one package. The sizes around 1024 and 2048 catch a needless
    // empty tail or a missing one, and the largest makes 1023 full packages plus one of 1008
    // bytes, just inside the receiver's 1024.
    const Case cases[] = {{0, 1}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {(1 << 20) - 16, 1024}};
    for (const auto& c : cases) {
        for (const uint16_t kind : {uint16_t(JsonPayload), uint16_t(BinaryPayload)}) {
            SCOPED_TRACE(std::to_string(c.size) + (kind == JsonPayload ? " text" : " bytes"));
            const std::string bytes = patternBytes(c.size);
            // Two below the wrap, so packages 0 and 1 get 0xFFFFFFFE and 0xFFFFFFFF and package 2
            // gets 1. That is why the expected serial below is i - 1 from the third package on;
            // only the largest case gets that far.
            uint32_t serial = 0xFFFFFFFE;
            const auto packages = cut(bytes, kind, serial);
            ASSERT_EQ(packages.size(), c.packages);
            for (size_t i = 0; i < packages.size(); ++i) {
                const auto& p = packages[i];
                const bool last = i + 1 == packages.size();
                EXPECT_EQ(+p.sizeOfStruct, 1042);
                // The two fragment bits exclude each other when sending: a message of one package
                // carries LastFragment alone.
                EXPECT_EQ(+p.flags, kind | (last ? LastFragment : Fragment));
                EXPECT_EQ(+p.serial, i < 2 ? 0xFFFFFFFEu + uint32_t(i) : uint32_t(i - 1));
                // An empty message is sent with timestamp 0 although cut() passes 5.
                EXPECT_EQ(+p.timestamp, c.size == 0 ? 0u : 5u);
                // For 1025 bytes the package at i = 1 holds 1025 - 1024 = 1 byte; every package
                // before the last must be full.
                EXPECT_EQ(+p.payloadLength, last ? c.size - 1024 * i : 1024u);
                // The unused tail has to be zero, so that a short package carries no leftover
                // memory along.
                for (size_t b = p.payloadLength; b < IpcMetaPackage::kMaxPayload; ++b) ASSERT_EQ(p.payload[b], 0);
            }
            ReadyReceiver receiver;
            const Outcome outcome = feed(receiver, packages);
            ASSERT_EQ(outcome.kind, Outcome::Command);
            EXPECT_EQ(outcome.command.commandId, 9);
            EXPECT_EQ(outcome.invokeId, 3);
            EXPECT_EQ(outcome.timestamp, c.size == 0 ? 0u : 5u);
            // Text arrives in payload with length 0, bytes arrive in data with their length. An
            // empty binary message has no data to point to and looks just like empty text.
            if (kind == JsonPayload || c.size == 0) {
                EXPECT_TRUE(outcome.command.payload == bytes);
                EXPECT_EQ(outcome.command.length, 0);
            } else {
                // Fatal on purpose: the memcmp below reads c.size bytes and must not run on a
                // shorter buffer.
                ASSERT_EQ(outcome.command.length, static_cast<int32_t>(c.size));
                EXPECT_EQ(std::memcmp(outcome.command.data.get(), bytes.data(), c.size), 0);
            }
            EXPECT_EQ(receiver.pendingFragments(), 0u);
        }
    }
}

// The limit counts packages, not bytes: 1 MiB fills exactly 1024 of them, and a single byte more
// needs a 1025th.
TEST(IpcPackagesTest, SenderKeepsToTheLimit)
{
    uint32_t serial = 1;
    std::vector<IpcMetaPackage> out;
    const std::string exact = patternBytes(1 << 20), over = patternBytes((1 << 20) + 1);
    auto serials = [&] { return takeSerial(serial); };
    EXPECT_TRUE(cutIntoPackages(1, reinterpret_cast<const uint8_t*>(exact.data()), int32_t(exact.size()), BinaryPayload,
                                1, 0, false, 1024, serials, out));
    EXPECT_EQ(out.size(), 1024u);
    // Emptied first, so that the check after the refused call speaks of that call alone.
    out.clear();
    EXPECT_FALSE(cutIntoPackages(1, reinterpret_cast<const uint8_t*>(over.data()), int32_t(over.size()), BinaryPayload,
                                 1, 0, false, 1024, serials, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(serial, 1025u);  // a refused message uses up no serial
    // Without a limit of its own a side sends what it is given.
    EXPECT_TRUE(cutIntoPackages(1, reinterpret_cast<const uint8_t*>(over.data()), int32_t(over.size()), BinaryPayload,
                                1, 0, true, 0, serials, out));
    // The same oversized message now passes with a maximum of 0: 1024 full packages and one with
    // the last byte.
    EXPECT_EQ(out.size(), 1025u);
    EXPECT_EQ(+out.back().flags, BinaryPayload | LastFragment | ResponseRequired);
}

// Each case starts from a receiver and a package that together give a Command, then changes what
// its rule looks at. Dropped refuses a package; Byebye is the answer to a missing fragment bit or
// to a receiver without room for any package.
TEST(IpcPackagesTest, ReceiverRules)
{
    struct Case {
        const char* name;
        std::function<void(IpcPackageReceiver&, IpcMetaPackage&)> change;
        Outcome::Kind expected;
    };
    // The unchanged package is a 10-byte response with LastFragment. Only a fragment with more to
    // follow must be full: 1000 bytes are dropped and 1024 wait, while 10 bytes with both bits set
    // count as the last one. Cases that test commands set a command id, since a response may come
    // before the receiver is ready.
    const Case cases[] = {
        {"good", [](IpcPackageReceiver&, IpcMetaPackage&) {}, Outcome::Command},
        {"another size", [](IpcPackageReceiver&, IpcMetaPackage& p) { p.sizeOfStruct = 1040; }, Outcome::Dropped},
        {"payload too long", [](IpcPackageReceiver&, IpcMetaPackage& p) { p.payloadLength = 1025; }, Outcome::Dropped},
        {"not reading", [](IpcPackageReceiver& r, IpcMetaPackage&) { r.flag &= ~uint32_t(Read); }, Outcome::Dropped},
        {"short fragment",
         [](IpcPackageReceiver&, IpcMetaPackage& p) { p.flags = JsonPayload | Fragment; p.payloadLength = 1000; },
         Outcome::Dropped},
        {"full fragment",
         [](IpcPackageReceiver&, IpcMetaPackage& p) { p.flags = JsonPayload | Fragment; p.payloadLength = 1024; },
         Outcome::Waiting},
        {"both fragment bits, short",
         [](IpcPackageReceiver&, IpcMetaPackage& p) { p.flags = JsonPayload | Fragment | LastFragment; }, Outcome::Command},
        {"wrong serial",
         [](IpcPackageReceiver& r, IpcMetaPackage& p) { r.flag |= CheckSerial; r.nextIncommingSerial = 7; p.serial = 8; },
         Outcome::Dropped},
        {"expected serial",
         [](IpcPackageReceiver& r, IpcMetaPackage& p) { r.flag |= CheckSerial; r.nextIncommingSerial = 7; p.serial = 7; },
         Outcome::Command},
        {"no serial expected yet",
         [](IpcPackageReceiver& r, IpcMetaPackage& p) { r.flag |= CheckSerial; p.serial = 12345; }, Outcome::Command},
        {"plain on an encrypted channel",
         [](IpcPackageReceiver& r, IpcMetaPackage&) { r.flag |= EncryptWithPassword; }, Outcome::Dropped},
        {"plain on a SID-encrypted channel",
         [](IpcPackageReceiver& r, IpcMetaPackage&) { r.flag |= EncryptWithProcessSID; }, Outcome::Dropped},
        {"command before ready",
         [](IpcPackageReceiver& r, IpcMetaPackage& p) { r.ready = false; p.commandId = 5; }, Outcome::Dropped},
        {"response before ready", [](IpcPackageReceiver& r, IpcMetaPackage&) { r.ready = false; }, Outcome::Command},
        {"command when ready", [](IpcPackageReceiver&, IpcMetaPackage& p) { p.commandId = 5; }, Outcome::Command},
        {"no fragment bit", [](IpcPackageReceiver&, IpcMetaPackage& p) { p.flags = JsonPayload; }, Outcome::Byebye},
        {"no package taken in", [](IpcPackageReceiver& r, IpcMetaPackage&) { r.maximumFragments = 0; }, Outcome::Byebye},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver for each case, because collected fragments and an advanced serial would
        // carry over into the next one.
        ReadyReceiver receiver;
        IpcMetaPackage package = crafted(JsonPayload | LastFragment);
        c.change(receiver, package);
        EXPECT_EQ(receiver.onPackage(package).kind, c.expected);
    }
}

TEST(IpcPackagesTest, FragmentLimitAndRecovery)
{
    ReadyReceiver receiver;
    // 1024 packages are one message...
    uint32_t serial = 1;
    EXPECT_EQ(feed(receiver, cut(patternBytes(1 << 20), BinaryPayload, serial)).kind, Outcome::Command);
    // ...a 1024th without LastFragment breaks it, and the rest of it is dropped.
    for (int i = 0; i < 1023; ++i) ASSERT_EQ(receiver.onPackage(crafted(BinaryPayload | Fragment, 1024)).kind, Outcome::Waiting);
    // This package fills the limit without ending the message, so the collected ones are thrown
    // away at once instead of waiting for a 1025th.
    EXPECT_EQ(receiver.onPackage(crafted(BinaryPayload | Fragment, 1024)).kind, Outcome::Byebye);
    EXPECT_EQ(receiver.pendingFragments(), 0u);
    // Taken as the start of a new message this full fragment would give Waiting. Dropped shows
    // that the receiver remembers it is inside a broken message.
    EXPECT_EQ(receiver.onPackage(crafted(BinaryPayload | Fragment, 1024)).kind, Outcome::Dropped);
    // The LastFragment of the broken message is dropped too, but it ends the skipping. Without
    // that memory it would be delivered as a one-byte command.
    EXPECT_EQ(receiver.onPackage(crafted(BinaryPayload | LastFragment, 1)).kind, Outcome::Dropped);
    const Outcome next = feed(receiver, cut("after", JsonPayload, serial));
    EXPECT_EQ(next.kind, Outcome::Command);
    EXPECT_EQ(next.command.payload, "after");

    // A package without fragment bits inside a message ends that message too.
    EXPECT_EQ(receiver.onPackage(crafted(JsonPayload | Fragment, 1024)).kind, Outcome::Waiting);
    EXPECT_EQ(receiver.onPackage(crafted(JsonPayload)).kind, Outcome::Byebye);
    EXPECT_EQ(receiver.pendingFragments(), 0u);
    // As above, the tail of the broken message is swallowed before a new message gets through.
    EXPECT_EQ(receiver.onPackage(crafted(JsonPayload | LastFragment, 4)).kind, Outcome::Dropped);
    EXPECT_EQ(feed(receiver, cut("again", JsonPayload, serial)).command.payload, "again");
}

TEST(IpcPackagesTest, FailedReassemblyHandsNothingOn)
{
    ReadyReceiver receiver(EncryptWithPassword);
    receiver.decrypt = [](const SharedBytes& in) {
        // Reversible stand-in; a payload starting with 'X' fails to decrypt.
        if (in.data[0] == 'X') return SharedBytes{};
        SharedBytes out{in.length, std::shared_ptr<uint8_t[]>(new uint8_t[in.length])};
        // XOR with a fixed byte undoes itself, so sealed() below applies the same step to make
        // input that decrypts to the given text.
        for (uint32_t i = 0; i < in.length; ++i) out.data[i] = in.data[i] ^ 0x5A;
        return out;
    };
    uint32_t serial = 1;
    auto sealed = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(c ^ 0x5A);
        return text;
    };
    // Packages of two messages mixed up.
    auto mixed = cut(patternBytes(1500), JsonPayload | Sensitive, serial, 1024, 9, 3);
    // 1500 bytes make two packages, and the second now claims another invoke id. The pattern
    // starts with 0, not 'X', so decryption would not fail here: the mismatch alone must cause the
    // Byebye.
    mixed.back().invokeId = 4;
    EXPECT_EQ(feed(receiver, mixed).kind, Outcome::Byebye);
    EXPECT_EQ(receiver.pendingFragments(), 0u);
    // The previous message failed on its own LastFragment, so nothing is left to skip and this one
    // is judged afresh: Byebye for the failed decryption, not Dropped. Text and bytes are tried
    // separately because they are handed over differently.
    EXPECT_EQ(feed(receiver, cut("Xbroken", JsonPayload | Sensitive, serial)).kind, Outcome::Byebye);
    EXPECT_EQ(feed(receiver, cut("Xbroken", BinaryPayload | Sensitive, serial)).kind, Outcome::Byebye);
    EXPECT_EQ(receiver.pendingFragments(), 0u);
    const Outcome good = feed(receiver, cut(sealed("{\"a\":1}"), JsonPayload | Sensitive, serial));
    ASSERT_EQ(good.kind, Outcome::Command);
    EXPECT_EQ(good.command.payload, "{\"a\":1}");
    // The package's Sensitive flag comes out as an invoke option, so the handler can tell the
    // message was encrypted.
    EXPECT_EQ(good.options, uint32_t(InvokeSensitive));
    // Nothing collected joins to nothing handed on.
    EXPECT_EQ(receiver.assembleFragments().kind, Outcome::Byebye);
}

TEST(IpcPackagesTest, CheckSerialAdvancesAndWraps)
{
    ReadyReceiver receiver(CheckSerial);
    // Must equal the sender's first serial below. The 3000 bytes make three packages with serials
    // 0xFFFFFFFE, 0xFFFFFFFF and 1, so the receiver has to skip zero just as the sender does and
    // then expects 2.
    receiver.nextIncommingSerial = 0xFFFFFFFE;
    uint32_t serial = 0xFFFFFFFE;
    const auto packages = cut(patternBytes(3000), BinaryPayload, serial);
    ASSERT_EQ(packages.size(), 3u);
    EXPECT_EQ(feed(receiver, packages).kind, Outcome::Command);
    EXPECT_EQ(receiver.nextIncommingSerial, 2u);
    // A refused package leaves the expected serial; a replayed one is refused.
    EXPECT_EQ(receiver.onPackage(packages.back()).kind, Outcome::Dropped);
    EXPECT_EQ(receiver.nextIncommingSerial, 2u);
    // The sender's counter also stands at 2, so the refused replay has not put the two sides out
    // of step.
    EXPECT_EQ(feed(receiver, cut("next", JsonPayload, serial)).kind, Outcome::Command);
    EXPECT_EQ(receiver.nextIncommingSerial, 3u);
}

TEST(IpcPackagesTest, ExpiredMessageIsDiscarded)
{
    ReadyReceiver receiver;
    receiver.isExpired = [](uint32_t timestamp) { return timestamp == 5; };
    uint32_t serial = 1;
    // Both packages carry timestamp 5, yet the first is still collected; the message expires only
    // once its last package is in, and its fragments are then released.
    EXPECT_EQ(feed(receiver, cut(patternBytes(2000), JsonPayload, serial)).kind, Outcome::Expired);
    EXPECT_EQ(receiver.pendingFragments(), 0u);
    // An empty message goes untimed, so the age rule lets it through.
    EXPECT_EQ(feed(receiver, cut("", JsonPayload, serial)).kind, Outcome::Command);
}

TEST(IpcPackagesTest, DumpsKeepSecretsOut)
{
    struct Case {
        uint16_t commandId;
        bool ready;
        bool sensitive;
        bool hidden;
    };
    const Case cases[] = {
        {0, false, false, true},    // the hello
        {0, true, false, false},    // a response
        {1000, true, false, true},  // a connect request carries a description
        {7, true, true, true},      // encrypted
        {7, true, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(dumpHidesPayload(c.commandId, c.ready, c.sensitive), c.hidden) << c.commandId;

    testsupport::FreshLogCapture log;
    IpcCommand hello;
    hello.payload = R"({"encryptionKey":"c0ffee42"})";
    // With both switches on, the line shows >> and only the payload's length, 28 characters; with
    // both off, as in the next call, it shows << and the text itself.
    dumpCommand(4, hello, true, true);
    IpcCommand plain;
    plain.commandId = 7;
    plain.payload = "visible";
    dumpCommand(4, plain, false, false);
    IpcCommand bytes;
    bytes.commandId = 7;
    // No data is attached: for a binary command the dump prints the length and needs no buffer.
    bytes.length = 3;
    dumpCommand(4, bytes, false, false);
    uint32_t serial = 41;
    const auto packages = cut(hello.payload, JsonPayload | Sensitive, serial);
    // One call writes two lines, the package's flags with length and serial and then the stage,
    // which makes five texts from four calls.
    dumpPackage(4, packages[0], false, "begin-send");
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "ipcId=4, >>, command.commandId=0, 28");
    EXPECT_EQ(texts[1], "ipcId=4, <<, command.commandId=7, visible");
    EXPECT_EQ(texts[2], "ipcId=4, <<, command.commandId=7, 3");
    EXPECT_EQ(texts[3], "ipcId=4, <<, pack.commandId=9, ipcMetaCommandFlag:LastFragment|JsonPayload|Sensitive|, 28, "
                        "pack.serial=41");
    EXPECT_EQ(texts[4], "ipcId=4, <<, pack.commandId=9, pack.invokeId=3, begin-send");
    for (const auto& text : texts) EXPECT_EQ(text.find("c0ffee42"), std::string::npos) << text;
}

}  // namespace
}  // namespace dvoutil::ipc_detail
