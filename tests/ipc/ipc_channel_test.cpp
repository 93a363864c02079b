// Live channels in one process: the handshake in its arrangements, the package stream
// between two open channels, concurrent senders and the dump lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <torvel/dvoutil/static_feature_toggles.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "hostutil/ipc_packages.h"
#include "support/log_capture.h"

namespace ipctest {
namespace {

using namespace dvoutil;

// Equal to 0x2C. An initiator adds 1, which gives the 45 that the tests below look for in a
// description.
constexpr uint32_t kTwoWay = Read | Write | SupportFragmental;

// Makes repeatable text of capital letters. With seed 0 it starts A, H, O, and the second block of
// 1024 starts with T, since (1024 * 7 + 1) % 26 is 19; blocks that change places therefore change
// the text. Seeds 26 apart give the same text.
std::string patternText(size_t size, unsigned seed)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 7 + seed + i / 1024) % 26);
    return text;
}

// The result owns a copy of the text. One spare byte is allocated but neither set nor counted, so
// a reader must go by length and not look for a terminator.
SharedBytes bytesOf(const std::string& text)
{
    SharedBytes out;
    out.length = static_cast<uint32_t>(text.size());
    out.data.reset(new uint8_t[text.size() + 1]);
    std::memcpy(out.data.get(), text.data(), text.size());
    return out;
}

// A handler's result that sends no response.
IpcCommand noResponse()
{
    IpcCommand command;
    command.commandId = 1;
    return command;
}

// A length of 0 means the message came as text in payload; otherwise data holds length bytes.
// Handlers can so compare both kinds of message in the same way.
std::string textOf(const IpcCommand& command)
{
    if (command.length == 0) return command.payload;
    return std::string(reinterpret_cast<const char*>(command.data.get()), static_cast<size_t>(command.length));
}

// Cuts a description into packages under command 0, which the channel takes as a hello. The
// counter is passed by reference, so a second call with the same one goes on numbering where the
// first stopped.
std::vector<IpcMetaPackage> plainHello(const std::string& description, uint32_t& serial)
{
    std::vector<IpcMetaPackage> out;
    EXPECT_TRUE(ipc_detail::cutIntoPackages(0, reinterpret_cast<const uint8_t*>(description.data()),
                                            static_cast<int32_t>(description.size()), JsonPayload, 1, 0, false, 0,
                                            [&] { return ipc_detail::takeSerial(serial); }, out));
    return out;
}

// Changes the first occurrence only. If the text to replace is missing the test fails here, so a
// changed description format cannot leave a test running on an unaltered description.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// ---- the handshake --------------------------------------------------------------------

TEST_F(ChannelTest, DescriptionHandedOverMakesBothSidesReadyOnce)
{
    Pair pair = readyPair();
    // Comparing the whole list and not a count also catches a repeated report or a different code
    // beside it.
    EXPECT_EQ(pair.creatorStatus->codes(), std::vector<IpcErrors>{IpcReady});
    EXPECT_EQ(pair.otherStatus->codes(), std::vector<IpcErrors>{IpcReady});
    EXPECT_TRUE(pair.creatorStatus->channelGiven());
    // Each side now knows the other's process and channel.
    EXPECT_EQ(pair.creator->getPeerInfo().ipcId, static_cast<int32_t>(pair.other->getIpcId()));
    EXPECT_EQ(pair.other->getPeerInfo().ipcId, static_cast<int32_t>(pair.creator->getIpcId()));
    EXPECT_EQ(pair.other->getPeerInfo().processId, ::getpid());
    // The side made from the description took the mirrored directions and the limit.
    EXPECT_EQ(pair.other->flag() & (Read | Write | SupportFragmental), kTwoWay);
    // This is the limit that comes with SupportFragmental; at 1024 bytes a package it allows
    // messages of 1 MiB, the size the refusal test below works around.
    EXPECT_EQ(pair.other->maximumFragments(), 1024u);
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores. The extra flags go to both sides alike.
struct OneIdCase {
    const char* name;
    uint32_t extra;
};

class OneIdBothRoles : public ChannelTest, public ::testing::WithParamInterface<OneIdCase> {};

// Neither side gets the other's description here: both are made from one id in opposite roles, and
// each has to learn about the other from its hello.
TEST_P(OneIdBothRoles, SayHelloOnBothSidesMakesThemReady)
{
    const std::string id = FreshRingName("both");
    const uint32_t flags = kTwoWay | SayHello | EncryptWithProcessSID | GetParam().extra;
    StatusLog first;
    StatusLog second;
    auto a = initiator(id, flags);
    auto b = peer(id, flags);
    ASSERT_TRUE(a->open(first.callback()));
    ASSERT_TRUE(b->open(second.callback()));
    ASSERT_TRUE(pumpUntil([&] { return first.count(IpcReady) && second.count(IpcReady); }));
    EXPECT_EQ(first.codes(), std::vector<IpcErrors>{IpcReady});
    EXPECT_EQ(second.codes(), std::vector<IpcErrors>{IpcReady});

    // Messages flow both ways afterwards (with CheckSerial: past the hello's serials).
    std::vector<std::string> atA;
    std::vector<std::string> atB;
    // The vectors are filled without a lock, which holds only as long as handlers run on the main
    // thread while pumpUntil pumps it.
    a->registerHandler(3, [&](const IpcCommand& c) { atA.push_back(textOf(c)); return noResponse(); });
    b->registerHandler(3, [&](const IpcCommand& c) { atB.push_back(textOf(c)); return noResponse(); });
    for (int i = 0; i < 3; ++i) {
        // 1500 bytes take two packages and 700 take one, so joining is tested in one direction and
        // single packages in the other.
        ASSERT_TRUE(a->invoke(3, patternText(1500, i), {}, 0));
        ASSERT_TRUE(b->invoke(3, bytesOf(patternText(700, i)), {}, 0));
    }
    ASSERT_TRUE(pumpUntil([&] { return atA.size() == 3 && atB.size() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(atB[i], patternText(1500, i));
        EXPECT_EQ(atA[i], patternText(700, i));
    }
}

INSTANTIATE_TEST_SUITE_P(Arrangements, OneIdBothRoles,
                         ::testing::Values(OneIdCase{"plain", 0}, OneIdCase{"checkSerial", CheckSerial}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, HelloCountsTowardsTheSerialsACheckingCreatorExpects)
{
    Pair pair = readyPair(kTwoWay | CheckSerial);
    std::vector<std::string> seen;
    pair.creator->registerHandler(8, [&](const IpcCommand& c) { seen.push_back(textOf(c)); return noResponse(); });
    // Messages and packages are counted differently here: 1025 bytes take two packages and 3000
    // take three. A creator that had left out the hello's serials would already disagree at the
    // first message.
    const std::vector<size_t> sizes{1, 1025, 0, 3000, 10};
    for (size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(pair.other->invoke(8, patternText(sizes[i], i), {}, 0));
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(seen[i], patternText(sizes[i], i));
}

TEST_F(ChannelTest, HelloOfAnotherSizeWaitsForOneOf1042)
{
    const std::string id = FreshRingName("size");
    StatusLog status;
    auto creator = initiator(id, kTwoWay);
    // No second channel is opened: the hellos are written into the creator's ring by hand.
    ASSERT_TRUE(creator->open(status.callback()));
    // A well-formed hello from "another channel" of this process naming the same rings.
    const std::string good = replaced(creator->toDescription(), "\"flag\":45", "\"flag\":14");
    // The two hellos differ in this field alone, so it alone can decide between refusal and
    // acceptance.
    const std::string other = replaced(good, "\"selectedSizeOfStruct\":1042", "\"selectedSizeOfStruct\":2048");
    testsupport::FreshLogCapture log;
    uint32_t serial = 77;
    writeRaw(id + "-a", plainHello(other, serial));
    // A refused hello gives no status report to wait for, so the log tells when it has been
    // handled. The pump that follows runs anything queued before the test checks that nothing
    // came.
    ASSERT_TRUE(pumpUntil([&] { return log.Count("Ipc::onHello") >= 3; }));
    pump();
    EXPECT_FALSE(creator->isReady());
    EXPECT_TRUE(status.codes().empty());
    // The good hello goes into the same ring and continues the serials, which shows that the
    // refusal left the channel listening.
    writeRaw(id + "-a", plainHello(good, serial));
    ASSERT_TRUE(pumpUntil([&] { return status.count(IpcReady) == 1; }));
    EXPECT_EQ(status.codes(), std::vector<IpcErrors>{IpcReady});
}

TEST_F(ChannelTest, HelloTakenInWhileClosingLeavesTheChannelNotReady)
{
    // The listener may still be inside a hello when close runs: that hello finds the
    // channel closing and must not make it ready.
    const std::string id = FreshRingName("late");
    StatusLog status;
    auto creator = initiator(id, kTwoWay);
    ASSERT_TRUE(creator->open(status.callback()));
    const std::string good = replaced(creator->toDescription(), "\"flag\":45", "\"flag\":14");
    creator->close();
    uint32_t serial = 5;
    // Handing the packages over directly after close fixes an order that real threads would
    // produce only now and then.
    for (const auto& package : plainHello(good, serial)) creator->receiveForTest(package);
    pump();
    EXPECT_FALSE(creator->isReady());
    // Only IpcReady is counted, since closing a channel that never became ready reports
    // IpcChannelError, as the status filter test shows.
    EXPECT_EQ(status.count(IpcReady), 0u);
}

TEST_F(ChannelTest, HelloNamingOtherRingsLeavesTheChannelNotReady)
{
    const std::string id = FreshRingName("foreign");
    auto creator = initiator(id, kTwoWay);
    ASSERT_TRUE(creator->open({}));
    const std::string description = creator->toDescription();
    // Only the name inside the hello changes. The packages still go into the creator's real ring,
    // so it does read them and has to turn them down by their content.
    const std::string foreign = replaced(description, "\"channelIdA\":\"" + id + "-a\"", "\"channelIdA\":\"elsewhere-a\"");
    testsupport::FreshLogCapture log;
    uint32_t serial = 5;
    writeRaw(id + "-a", plainHello(foreign, serial));
    // The channel was opened without a status callback, so both log lines together show that the
    // hello was read and refused.
    ASSERT_TRUE(pumpUntil([&] { return log.Count("channel in use") == 1 && log.Count("Ipc::onHello") >= 3; }));
    EXPECT_FALSE(creator->isReady());
}

TEST_F(ChannelTest, OneWayChannelIsReadyWithinOpen)
{
    const std::string id = FreshRingName("oneway");
    StatusLog status;
    // A channel that only writes has no hello to wait for; no other side exists in this test.
    auto writer = initiator(id, Write);
    ASSERT_TRUE(writer->open(status.callback()));
    // open ran on the main thread: the report came before it returned.
    EXPECT_EQ(status.codes(), std::vector<IpcErrors>{IpcReady});
    EXPECT_TRUE(writer->isReady());

    StatusLog dropped;
    // The second open returns true but does not take over the callback: IpcClosed still goes to
    // the first log, and dropped stays empty.
    EXPECT_TRUE(writer->open(dropped.callback())) << "a second open does nothing";
    writer->close();
    EXPECT_TRUE(dropped.codes().empty());
    EXPECT_THAT(status.codes(), ::testing::ElementsAre(IpcReady, IpcClosed));
}

TEST_F(ChannelTest, StatusFilterLetsOnlyChangesAndOpenAndEncryptionFailuresThrough)
{
    // A ring name the shared objects refuse: the open failure is reported though not ready.
    StatusLog status;
    auto bad = initiator("bad/name", kTwoWay);
    EXPECT_FALSE(bad->open(status.callback()));
    EXPECT_EQ(status.codes(), std::vector<IpcErrors>{IpcOpenChannelFailed});

    // An encryption the factories do not know: the hello cannot be sealed.
    const std::string id = FreshRingName("enc");
    StatusLog creatorStatus;
    auto creator = initiator(id, kTwoWay);
    ASSERT_TRUE(creator->open(creatorStatus.callback()));
    StatusLog otherStatus;
    // Only the described side gets the unknown encryption. The creator keeps its own and goes on
    // waiting for a hello, which is why its log is still empty further down.
    auto other = fromDescription(replaced(creator->toDescription(), "\"encryption\":\"aes256\"", "\"encryption\":\"rot13\""));
    ASSERT_TRUE(other->open(otherStatus.callback()));
    pump();
    EXPECT_EQ(otherStatus.count(IpcEncryptionFailed), 1u);
    EXPECT_FALSE(other->isReady()) << "its hello never went";
    // A failed encryption leaves no response callback waiting.
    EXPECT_FALSE(other->invoke(3, std::string("x"), [](const IpcCommand&) {}, InvokeSensitive));
    EXPECT_EQ(other->pendingInvokesForTest(), 0u);
    // One report is from the hello and one from the sensitive invoke: this failure passes the
    // filter each time, although the channel is not ready.
    EXPECT_EQ(otherStatus.count(IpcEncryptionFailed), 2u);
    EXPECT_TRUE(creatorStatus.codes().empty());
    // Never ready: teardown tells the caller once, on the closing thread.
    creator->close();
    EXPECT_EQ(creatorStatus.codes(), std::vector<IpcErrors>{IpcChannelError});
}

TEST_F(ChannelTest, InvokeMadeInTheReadyCallbackArrives)
{
    const std::string id = FreshRingName("early");
    auto creator = initiator(id, kTwoWay);
    std::vector<std::string> seen;
    creator->registerHandler(7, [&](const IpcCommand& c) { seen.push_back(c.payload); return noResponse(); });
    ASSERT_TRUE(creator->open({}));
    StatusLog status;
    bool invoked = false;
    // StatusLog calls this after it has released its lock, so the hook may use the channel, and
    // the log, without blocking itself.
    status.setOnStatus([&](std::shared_ptr<IIpc> channel, IpcErrors code) {
        if (code == IpcReady) invoked = channel->invoke(7, std::string("first words"), {}, 0);
    });
    auto other = fromDescription(creator->toDescription());
    ASSERT_TRUE(other->open(status.callback()));
    // Nothing was pumped since open, so the ready report came from within it. The creator may not
    // have read the hello yet; the message has to wait behind it in the ring.
    EXPECT_TRUE(invoked);
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.front(), "first words");
}

TEST_F(ChannelTest, DescriptionOfADeadOrUnreadableSideIsRefusedAtOpen)
{
    auto unreadable = fromDescription("not json");
    // The factory returns a channel even for text it cannot read; the failure shows only here, at
    // open.
    EXPECT_FALSE(unreadable->open({}));
    auto creator = initiator(FreshRingName("dead"), kTwoWay);
    ASSERT_TRUE(creator->open({}));
    // This number is above the largest process id Linux hands out, 4194304, so no running process
    // can have it.
    auto dead = fromDescription(replaced(creator->toDescription(), "\"processId\":" + std::to_string(::getpid()),
                                         "\"processId\":999999999"));
    EXPECT_FALSE(dead->open({}));
    EXPECT_FALSE(dead->isReady());
}

// ---- the package stream -------------------------------------------------------------

struct StreamCase {
    size_t size;
    // True sends through the SharedBytes overload of invoke, false through the string one.
    bool bytes;
    uint32_t options;
};

class StreamByHash : public ChannelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamByHash, EverySizeArrivesWhole)
{
    const bool passwordChannel = GetParam();
    Pair pair = readyPair(kTwoWay | (passwordChannel ? uint32_t(EncryptWithPassword) : 0u));
    std::vector<StreamCase> cases;
    // 1023, 1024 and 1025 lie around the edge of one package. The largest size is 16 bytes short
    // of 1 MiB, which leaves a sensitive message room for its padding: 1048560 + 16 fills exactly
    // 1024 packages.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048},
                        size_t{1024 * 1024 - 16}})
        for (bool bytes : {false, true})
            for (uint32_t options : {0u, uint32_t(InvokeSensitive)}) {
                if (bytes && size == 0) continue;  // no bytes is the empty text
                cases.push_back({size, bytes, options});
            }
    // Equal texts have equal hashes within one run, so whole messages can be checked without
    // keeping the large ones.
    std::vector<std::pair<size_t, size_t>> seen;  // (size, hash), in arrival order
    std::vector<bool> seenBytes;
    pair.other->registerHandler(21, [&](const IpcCommand& c) {
        const std::string text = textOf(c);
        seen.emplace_back(text.size(), std::hash<std::string>{}(text));
        seenBytes.push_back(c.length != 0);
        return noResponse();
    });
    for (size_t i = 0; i < cases.size(); ++i) {
        // The index is the seed. 7 sizes in 4 variants less the 2 empty byte messages make 26
        // cases, so seeds 0 to 25 all give different letters and two messages of one size cannot
        // be mistaken for each other.
        const std::string text = patternText(cases[i].size, static_cast<unsigned>(i));
        const bool sent = cases[i].bytes ? pair.creator->invoke(21, bytesOf(text), {}, cases[i].options)
                                         : pair.creator->invoke(21, text, {}, cases[i].options);
        ASSERT_TRUE(sent) << i;
    }
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == cases.size(); }));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "size " << cases[i].size << " bytes " << cases[i].bytes << " options "
                                          << cases[i].options);
        const std::string text = patternText(cases[i].size, static_cast<unsigned>(i));
        EXPECT_EQ(seen[i].first, text.size());
        EXPECT_EQ(seen[i].second, std::hash<std::string>{}(text));
        // Whether a message was bytes or text has to survive encryption as well.
        EXPECT_EQ(seenBytes[i], cases[i].bytes);
    }
    EXPECT_TRUE(pair.creator->isReady());
    EXPECT_TRUE(pair.other->isReady());
}

INSTANTIATE_TEST_SUITE_P(Channels, StreamByHash, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "password" : "plain"; });

TEST_F(ChannelTest, SenderRefusesMoreThanTheLimitAndTheChannelGoesOn)
{
    Pair pair = readyPair();
    std::vector<size_t> seen;
    pair.other->registerHandler(4, [&](const IpcCommand& c) { seen.push_back(textOf(c).size()); return noResponse(); });
    EXPECT_TRUE(pair.creator->invoke(4, bytesOf(patternText(1024 * 1024, 1)), {}, 0)) << "1024 packages";
    EXPECT_FALSE(pair.creator->invoke(4, bytesOf(patternText(1024 * 1024 + 1, 2)), {}, 0)) << "1025 packages";
    // Sensitive 1 MiB grows by the padding past the limit.
    EXPECT_FALSE(pair.creator->invoke(4, patternText(1024 * 1024, 3), {}, InvokeSensitive));
    EXPECT_TRUE(pair.creator->invoke(4, std::string("after"), {}, 0));
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    // The 5 is the length of "after". The two refused messages left nothing in the stream, not
    // even a first part.
    EXPECT_EQ(seen, (std::vector<size_t>{1024 * 1024, 5}));
    EXPECT_TRUE(pair.other->isReady());
}

TEST_F(ChannelTest, CraftedOverlongMessageGivesByebye)
{
    Pair pair = readyPair();
    // The creator reads ring A: 1025 packages of one message are one too many.
    std::vector<IpcMetaPackage> packages;
    // 1024 * 1025 bytes at 1024 a package make 1025 packages. invoke would refuse such a message,
    // so it is cut here and written past the sender's limit.
    const std::string text = patternText(1024 * 1025, 4);
    uint32_t serial = 1;
    ASSERT_TRUE(ipc_detail::cutIntoPackages(6, reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<int32_t>(text.size()), BinaryPayload, 9, 0, false, 0,
                                            [&] { return ipc_detail::takeSerial(serial); }, packages));
    ASSERT_EQ(packages.size(), 1025u);
    const std::string description = pair.creator->toDescription();
    const std::string key = "\"channelIdA\":\"";
    const size_t at = description.find(key) + key.size();
    // Takes the text between the key and the next quote, which is the name of the ring the creator
    // reads.
    const std::string readRing = description.substr(at, description.find('"', at) - at);
    // The writer has a thread of its own so that the main thread can already pump while more than
    // a megabyte goes through the ring.
    std::thread writer([&] { writeRaw(readRing, packages); });
    ASSERT_TRUE(pumpUntil([&] { return pair.creatorStatus->count(IpcChannelError) == 1; }));
    writer.join();
    // The creator said byebye: the other side hears it.
    ASSERT_TRUE(pumpUntil([&] { return pair.otherStatus->count(IpcPeerSaidByebye) == 1; }));
    EXPECT_FALSE(pair.creator->isReady());
    EXPECT_FALSE(pair.other->isReady());
}

TEST_F(ChannelTest, FourSendersAtOnceNeverInterleave)
{
    Pair pair = readyPair();
    constexpr int kSenders = 4;
    constexpr int kEach = 25;
    std::map<int, std::vector<int>> order;  // sender -> sequence numbers, as received
    int broken = 0;
    pair.other->registerHandler(12, [&](const IpcCommand& c) {
        const std::string text = textOf(c);
        // A message is one digit for the sender, four for the number, then the pattern: "20007" is
        // number 7 of sender 2, followed by 2500 + 2 * 300 = 3100 letters.
        const int sender = text[0] - '0';
        const int number = std::stoi(text.substr(1, 4));
        // Rebuilds the whole message from its first five characters. Each takes three or four
        // packages, so a package from another sender in between would show as a difference.
        if (text != std::string(1, char('0' + sender)) + text.substr(1, 4) + patternText(2500 + sender * 300, number))
            ++broken;
        order[sender].push_back(number);
        return noResponse();
    });
    // The senders only count refusals, from several threads at once; the check is made on the main
    // thread after the join.
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int n = 0; n < kEach; ++n) {
                // Five digits and the terminator fill the 6 characters exactly, so s has to stay
                // below 10 and n below 10000.
                char head[6];
                std::snprintf(head, sizeof head, "%d%04d", s, n);
                const std::string text = head + patternText(2500 + s * 300, n);
                // Mixes the kinds of message in each sender: 0 is sensitive text, 1 bytes, 2 plain
                // text, 3 bytes, and so on in fours.
                const bool sent = (n % 2) ? pair.creator->invoke(12, bytesOf(text), {}, 0)
                                          : pair.creator->invoke(12, text, {}, n % 4 == 0 ? uint32_t(InvokeSensitive) : 0u);
                if (!sent) ++refused;
            }
        });
    // All sends return before the main thread pumps again, so an invoke must not need a handler to
    // have run.
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(pumpUntil([&] {
        size_t total = 0;
        for (auto& [sender, numbers] : order) total += numbers.size();
        return total == size_t{kSenders * kEach};
    }));
    EXPECT_EQ(broken, 0);
    // Order is demanded within each sender only; how the four streams mix is left open.
    for (int s = 0; s < kSenders; ++s) {
        std::vector<int> expected(kEach);
        for (int n = 0; n < kEach; ++n) expected[n] = n;
        EXPECT_EQ(order[s], expected) << "sender " << s;
    }
}

// ---- dump lines ---------------------------------------------------------------------

TEST_F(ChannelTest, DumpShowsNoKeyNoSensitivePayloadAndNoHelloBody)
{
    StaticFeatureToggles::set("dumpIpc", true);
    testsupport::FreshLogCapture log;
    Pair pair = readyPair();
    // The toggle is on only while the pair is made, yet "open-words", sent later, has to appear in
    // the dump: the channels go by what they found then. Turning it off here keeps channels made
    // later from dumping.
    StaticFeatureToggles::set("dumpIpc", false);
    std::vector<std::string> seen;
    pair.other->registerHandler(30, [&](const IpcCommand& c) { seen.push_back(textOf(c)); return noResponse(); });
    ASSERT_TRUE(pair.creator->invoke(30, std::string("hush-hush-secret-words"), {}, InvokeSensitive));
    ASSERT_TRUE(pair.creator->invoke(30, std::string("open-words"), {}, 0));
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    const std::string description = pair.creator->toDescription();
    const std::string key = "\"encryptionKey\":\"";
    const size_t at = description.find(key) + key.size();
    const std::string password = description.substr(at, description.find('"', at) - at);
    // Proves that something was dumped at all; on an empty log the checks for absent text below
    // would pass without meaning anything.
    EXPECT_GT(log.Count("pack.serial"), 0u);
    EXPECT_GT(log.Count("open-words"), 0u) << "a plain payload is dumped";
    for (const auto& text : log.texts()) {
        // Searches for the password together with its field name, since 2 to 8 hexadecimal
        // characters alone could turn up by chance in a serial or a size.
        EXPECT_EQ(text.find(key + password), std::string::npos) << text;
        EXPECT_EQ(text.find("hush-hush"), std::string::npos) << text;
        EXPECT_EQ(text.find("\"channelIdB\""), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace ipctest

namespace ipctest {
namespace {

using namespace dvoutil;

// ---- the factories --------------------------------------------------------------------

TEST_F(ChannelTest, FactoriesHonourRolesDefaultsAndTheOverride)
{
    // Flags that name the opposite role are refused with a null channel.
    EXPECT_FALSE(Ipc::createInitiator("1.0", "x", Peer));
    EXPECT_FALSE(Ipc::createPeer("1.0", "x", Initiator));
    auto first = initiator(FreshRingName("f"), 0x2C);
    auto second = peer(FreshRingName("f"), 0x2C);
    // The factory adds its role to the caller's flags: 0x2C | 1 is 0x2D for the initiator and 0x2C
    // | 2 is 0x2E for the peer.
    EXPECT_EQ(first->flag(), 0x2Du);
    EXPECT_EQ(second->flag(), 0x2Eu);
    // Ids are handed out one after another, so no other channel may be made between first and
    // these two checks.
    EXPECT_EQ(second->getIpcId(), first->getIpcId() + 1);
    EXPECT_EQ(fromDescription("{}")->getIpcId(), first->getIpcId() + 2) << "a described channel takes an id too";

    // The default replaces the caller's flags and is not merged with them: 0x2C is passed next,
    // but only the default and the role remain. It is shared by the whole process, so it has to be
    // reset before the test ends.
    Ipc::setDefaultFlag(Read | SupportLargePayload);
    auto defaulted = initiator(FreshRingName("f"), 0x2C);
    EXPECT_EQ(defaulted->flag(), uint32_t(Read | SupportLargePayload | Initiator));
    EXPECT_EQ(defaulted->maximumFragments(), 16384u);
    EXPECT_FALSE(Ipc::createInitiator("1.0", "x", Peer)) << "the caller's flags are tested first";
    Ipc::resetDefaultFlag();
    EXPECT_EQ(initiator(FreshRingName("f"), 0x2C)->flag(), 0x2Du);

    auto shared = initiator(FreshRingName("g"), 0x2C);
    // While a global channel is set, the factories return it whatever id or description they are
    // given; only the role check still comes first.
    Ipc::setGlobalIpc(shared);
    EXPECT_EQ(Ipc::createInitiator("1.0", "y", 0x2C), shared);
    EXPECT_EQ(Ipc::createPeer("1.0", "y", 0), shared);
    EXPECT_EQ(Ipc::createFromDescription("1.0", "anything"), shared);
    EXPECT_FALSE(Ipc::createInitiator("1.0", "y", Peer));
    // Without this, later tests in the process would be given the shared channel in place of their
    // own.
    Ipc::setGlobalIpc(nullptr);
    EXPECT_NE(Ipc::createPeer("1.0", "y", 0), shared);

    // Each channel its own password: 2 to 8 lowercase hexadecimal characters.
    const std::string key = Ipc::generateEncryptionKey();
    EXPECT_GE(key.size(), 2u);
    EXPECT_LE(key.size(), 8u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace ipctest
