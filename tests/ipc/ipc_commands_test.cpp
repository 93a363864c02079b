// Requests, responses, time-outs and closing on live channels in one process, timed on
// the manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "dorn/clock.h"
#include "hostutil/ipc_packages.h"
#include "support/log_capture.h"

namespace ipctest {
namespace {

using namespace dvoutil;

// 0x2C, as the description tests spell these three bits. A channel opened with them waits for
// another side, whereas one that just reads or just writes can work alone, as two tests below
// show.
constexpr uint32_t kTwoWay = Read | Write | SupportFragmental;

// Handlers below return its result as their verdict: commandId 0 sends the payload back to the
// caller's callback, while a nonzero id such as 5 means that no response goes out.
IpcCommand withId(uint16_t id, std::string payload = {})
{
    IpcCommand command;
    command.commandId = id;
    command.payload = std::move(payload);
    return command;
}

// Cuts a text value straight out of the description without parsing JSON: for channelIdA it looks
// for "channelIdA":" and takes everything up to the next quote. This relies on the writer putting
// no blank after the colon, on a value without escaped quotes and on the key being present, since
// a failed find is not checked.
std::string ringOf(const std::string& description, const char* key)
{
    const std::string name = std::string("\"") + key + "\":\"";
    const size_t at = description.find(name) + name.size();
    return description.substr(at, description.find('"', at) - at);
}

// Builds one package by hand so that a test can put into a ring what a channel would not send at
// that moment: a late response, an old request, an unfinished message. Fields not set here stay
// zero, among them timestamp, and a stamp of 0 counts as untimed.
IpcMetaPackage rawPackage(uint16_t commandId, uint16_t invokeId, uint16_t flags, const std::string& text)
{
    IpcMetaPackage package{};
    package.sizeOfStruct = IpcMetaPackage::kSize;
    package.flags = flags;
    package.commandId = commandId;
    package.invokeId = invokeId;
    package.serial = 1;
    package.payloadLength = static_cast<uint16_t>(text.size());
    // The copy is not checked against the size of the payload field, so callers keep their text to
    // a few characters.
    std::memcpy(package.payload, text.data(), text.size());
    return package;
}

class CommandTest : public ChannelTest {
protected:
    // Moves the manual clock by whole seconds and lets the dispatcher tick over it.
    void advanceSeconds(int64_t seconds)
    {
        // Timers don't run by themselves here: time passes by this step alone, and the pumping
        // after it gives due timers their chance to fire before the caller checks anything.
        clock->AdvanceMillis(seconds * 1000);
        pumpUntil([&] { return ticks() > 1; });
    }
    // Adds up what three short pumps return; advanceSeconds goes on pumping until one such round
    // yields more than 1.
    size_t ticks()
    {
        size_t n = 0;
        for (int i = 0; i < 3; ++i) n += Async::getInstance()->pumpFor(60);
        return n;
    }

    // A member of the fixture, so each test starts from the same two clock values and no test sees
    // time that another one has moved.
    dorn::ScopedManualClock clock{1'000'000'000, 1'800'000'000'000'000};
};

// ---- requests and responses ------------------------------------------------------------

TEST_F(CommandTest, ResponsesCarryTextAndBytesBack)
{
    Pair pair = readyPair();
    // Echoes the request. Reusing the request object sends its bytes back untouched, and setting
    // commandId to 0 turns it into a response.
    pair.other->registerHandler(40, [](const IpcCommand& request) {
        IpcCommand response = request;
        response.commandId = 0;
        // A length of 0 marks a request that carries text, so "hi" comes back as "re:hi" while the
        // byte request keeps its data.
        if (request.length == 0) response.payload = "re:" + request.payload;
        return response;
    });
    std::vector<IpcCommand> answers;
    auto collect = [&](const IpcCommand& answer) { answers.push_back(answer); };
    SharedBytes bytes;
    bytes.length = 3000;
    bytes.data.reset(new uint8_t[3000]);
    // The pattern wraps at 256, so i = 37 gives 259 and is stored as 3. As 3000 bytes are more
    // than two packages of 1042, the comparison below also notices fragments that are lost or
    // joined in the wrong order.
    for (int i = 0; i < 3000; ++i) bytes.data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(pair.creator->invoke(40, std::string("hi"), collect, 0));
    ASSERT_TRUE(pair.creator->invoke(40, bytes, collect, InvokeSensitive));
    ASSERT_TRUE(pair.creator->invoke(withId(41), collect, InvokeTimed));
    // The checks below use fixed indexes, so they also require the answers to arrive in the order
    // of the invokes.
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[0].commandId, 0);
    EXPECT_EQ(answers[0].payload, "re:hi");
    ASSERT_EQ(answers[1].length, 3000);
    EXPECT_EQ(std::memcmp(answers[1].data.get(), bytes.data.get(), 3000), 0);
    // No handler for 41: the compact error reply.
    EXPECT_EQ(answers[2].payload, "{\"error\":65531}");
    EXPECT_EQ(pair.creator->pendingInvokesForTest(), 0u);
    EXPECT_EQ(pair.creator->responseTimersForTest(), 0u) << "a response takes its timer away";
}

TEST_F(CommandTest, TimedInvokeInTheFirstSecondTimesOutAndALateResponseIsIgnored)
{
    Pair pair = readyPair();
    int handled = 0;
    pair.other->registerHandler(50, [&](const IpcCommand&) {
        ++handled;
        return withId(5);  // no response
    });
    std::vector<uint16_t> heard;
    // Fixes the id of the next invoke, so that the package written by hand further down can name
    // it.
    pair.creator->setNextInvokeIdForTest(500);
    // The clock has not moved since the channel was made: the stamp is 0, the timer still runs.
    ASSERT_TRUE(pair.creator->invoke(50, std::string("q"), [&](const IpcCommand& c) { heard.push_back(c.commandId); },
                                     InvokeTimed));
    ASSERT_TRUE(pumpUntil([&] { return handled == 1; }));
    // Pins the limit from both sides: after 29 s the callback is still silent, and the one second
    // more that makes 30 brings the time-out.
    advanceSeconds(29);
    EXPECT_TRUE(heard.empty());
    advanceSeconds(1);
    ASSERT_TRUE(pumpUntil([&] { return heard.size() == 1; }));
    // A time-out reaches the same callback as an answer would; the commandId tells them apart, 0
    // for a response and this code for a time-out.
    EXPECT_EQ(heard.front(), IpcResponseTimeout);

    // A response for the timed-out invoke finds nothing pending; one for a later invoke
    // behind it shows that it was handled.
    std::vector<std::string> marker;
    pair.creator->setNextInvokeIdForTest(501);
    ASSERT_TRUE(pair.creator->invoke(50, std::string("m"), [&](const IpcCommand& c) { marker.push_back(c.payload); }, 0));
    ASSERT_TRUE(pumpUntil([&] { return handled == 2; }));
    // channelIdA names the ring that the creator reads. Both packages carry commandId 0, which
    // makes them responses, and they are read in the order written: 500 first, then 501.
    writeRaw(ringOf(pair.creator->toDescription(), "channelIdA"),
             {rawPackage(0, 500, JsonPayload | LastFragment, "late"),
              rawPackage(0, 501, JsonPayload | LastFragment, "marker")});
    ASSERT_TRUE(pumpUntil([&] { return marker.size() == 1; }));
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(pair.creator->pendingInvokesForTest(), 0u);
}

TEST_F(CommandTest, AnsweredInvokeLeavesNoTimerToMeetAReusedId)
{
    Pair pair = readyPair();
    pair.other->registerHandler(60, [](const IpcCommand&) { return withId(0, "ok"); });
    pair.other->registerHandler(61, [](const IpcCommand&) { return withId(5); });
    std::vector<uint16_t> first;
    // Both invokes in this test get id 700, the first timed and answered, the second untimed and
    // left open.
    pair.creator->setNextInvokeIdForTest(700);
    ASSERT_TRUE(pair.creator->invoke(60, std::string(), [&](const IpcCommand& c) { first.push_back(c.commandId); },
                                     InvokeTimed));
    ASSERT_TRUE(pumpUntil([&] { return first.size() == 1; }));
    // The same id again, untimed and never answered: no time-out may reach it.
    std::vector<uint16_t> second;
    pair.creator->setNextInvokeIdForTest(700);
    ASSERT_TRUE(pair.creator->invoke(61, std::string("x"), [&](const IpcCommand& c) { second.push_back(c.commandId); }, 0));
    // 31 s is past the 30 s limit of the first invoke. Had its timer survived the answer, it would
    // fire now, find 700 pending again and give the second callback a time-out it never asked for.
    advanceSeconds(31);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(first, std::vector<uint16_t>{0});
}

TEST_F(CommandTest, PendingIdIsSkippedWhenTheCounterComesRound)
{
    Pair pair = readyPair();
    pair.other->registerHandler(1, [](const IpcCommand&) { return withId(5); });
    pair.other->registerHandler(2, [](const IpcCommand& c) { return withId(0, "answer to " + c.payload); });
    std::vector<std::string> heardFirst;
    std::vector<std::string> heardSecond;
    // The first invoke takes 65535 and stays pending, because handler 1 gives no response. Setting
    // the counter back stands in for a full round of 16-bit ids, so the second invoke meets an id
    // still in use and has to pass over it.
    pair.creator->setNextInvokeIdForTest(65535);
    ASSERT_TRUE(pair.creator->invoke(1, std::string("a"), [&](const IpcCommand& c) { heardFirst.push_back(c.payload); }, 0));
    pair.creator->setNextInvokeIdForTest(65535);
    ASSERT_TRUE(pair.creator->invoke(2, std::string("b"), [&](const IpcCommand& c) { heardSecond.push_back(c.payload); }, 0));
    ASSERT_TRUE(pumpUntil([&] { return heardSecond.size() == 1; }));
    EXPECT_EQ(heardSecond.front(), "answer to b");
    EXPECT_TRUE(heardFirst.empty());
    // The one left is the first invoke. If the second had taken over its id, the answer to b would
    // have emptied the table or reached the wrong callback.
    EXPECT_EQ(pair.creator->pendingInvokesForTest(), 1u);
}

TEST_F(CommandTest, InvokeAndRegisterEdges)
{
    Pair pair = readyPair();
    testsupport::FreshLogCapture log;
    // 0 is the id that responses carry and 0xFFFF is refused too, in the text form as well as the
    // IpcCommand form; 65534 is the highest id accepted.
    EXPECT_FALSE(pair.creator->invoke(0, std::string("x"), {}, 0));
    EXPECT_FALSE(pair.creator->invoke(0xFFFF, std::string("x"), {}, 0));
    EXPECT_FALSE(pair.creator->invoke(withId(0xFFFF), {}, 0));
    EXPECT_TRUE(pair.creator->invoke(65534, std::string("x"), {}, 0));
    EXPECT_TRUE(pair.other->registerHandler(9, [](const IpcCommand&) { return withId(5); }));
    // A second handler for the same id is refused rather than replacing the first. One unregister
    // then empties the place, and another finds nothing to remove.
    EXPECT_FALSE(pair.other->registerHandler(9, [](const IpcCommand&) { return withId(5); }));
    EXPECT_EQ(log.Count("Ipc::registerHandler failed, already registered", 3), 1u);
    EXPECT_TRUE(pair.other->unregisterHandler(9));
    EXPECT_FALSE(pair.other->unregisterHandler(9));
    // A callback needs a channel that reads.
    auto writeOnly = initiator(FreshRingName("wo"), Write);
    ASSERT_TRUE(writeOnly->open({}));
    // An answer could not arrive on a channel that doesn't read, so the callback is refused at
    // once instead of staying pending. The same invoke without a callback goes through, though no
    // other side has joined.
    EXPECT_FALSE(writeOnly->invoke(3, std::string("x"), [](const IpcCommand&) {}, 0));
    EXPECT_TRUE(writeOnly->invoke(3, std::string("x"), {}, 0));
}

// ---- the age rule -------------------------------------------------------------------------

struct AgeCase {
    // Becomes part of the generated test name, so it may hold letters, digits and underscores
    // alone and has to be unique within the table.
    const char* name;
    // Pasted into the JSON as it stands, so "-5" arrives as a number and not as text.
    const char* timeoutDuration;  // nullptr: absent
    int64_t age;                  // seconds since the other side stamped it
    bool expired;
};

// Built on CommandTest for its manual clock: "now" cannot move between working out a stamp and
// checking it.
class AgeRule : public CommandTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(AgeRule, ComparesSignedWithTheLimitOfTheOtherSide)
{
    const AgeCase& c = GetParam();
    const int64_t now = dorn::WallNowMicros() / 1'000'000;
    // Stamps count seconds from the timestamp in the description. Starting 1000 s back keeps every
    // stamp in the table above 0, which would mean untimed.
    const int64_t created = now - 1000;
    std::string description = "{\"timestamp\":" + std::to_string(created);
    if (c.timeoutDuration) description += std::string(",\"timeoutDuration\":") + c.timeoutDuration;
    description += "}";
    auto channel = fromDescription(description);
    // Age 31 gives stamp 969, the second that lies 31 s before now. Age -50 gives 1050, a stamp
    // from the future, as when the other side's clock runs ahead.
    const uint32_t stamp = static_cast<uint32_t>(1000 - c.age);
    EXPECT_EQ(channel->isExpired(stamp), c.expired);
    EXPECT_FALSE(channel->isExpired(0)) << "untimed";
}

// The table spells out the rule: a message expires when its age is greater than the limit, not
// when it equals it. A positive duration below 30 is the limit itself, so 10 allows age 10 and
// refuses 11. 45 is cut to 30, and 0, a negative value or a missing key also give 30. The age is
// compared as a signed number; taken as unsigned, -50 would be huge and wrongly expired.
INSTANTIATE_TEST_SUITE_P(
    Table, AgeRule,
    ::testing::Values(AgeCase{"limit30_age30", "30", 30, false}, AgeCase{"limit30_age31", "30", 31, true},
                      AgeCase{"limit10_age10", "10", 10, false}, AgeCase{"limit10_age11", "10", 11, true},
                      AgeCase{"limit0_age30", "0", 30, false}, AgeCase{"limit0_age31", "0", 31, true},
                      AgeCase{"limit45_age31", "45", 31, true}, AgeCase{"limitMinus5_age31", "-5", 31, true},
                      AgeCase{"limitMinus5_age5", "-5", 5, false}, AgeCase{"absent_age31", nullptr, 31, true},
                      AgeCase{"absent_age30", nullptr, 30, false}, AgeCase{"negativeAge", "30", -50, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, RequestOlderThanTheLimitIsDroppedUnanswered)
{
    Pair pair = readyPair();
    int handled = 0;
    pair.other->registerHandler(70, [&](const IpcCommand&) {
        ++handled;
        return withId(0, "fine");
    });
    // Both sides read one clock here: a request stamped 31 s before now is too old.
    advanceSeconds(40);
    std::vector<uint16_t> heard;
    testsupport::FreshLogCapture log;
    // channelIdB names the ring that the other side reads, so the package gets there without the
    // creator stamping it with the current time.
    const std::string ring = ringOf(pair.other->toDescription(), "channelIdB");
    IpcMetaPackage old = rawPackage(70, 900, JsonPayload | LastFragment, "old");
    old.timestamp = 9;  // the creator's age 9 s, now it is 40 s old
    writeRaw(ring, {old});
    // A dropped request gives no answer and calls no handler, so the log line is the one sign that
    // it has been dealt with.
    ASSERT_TRUE(pumpUntil([&] { return log.Count("Ipc::onFragment, timeout", 3) == 1; }));
    ASSERT_TRUE(pair.creator->invoke(70, std::string("new"), [&](const IpcCommand& c) { heard.push_back(c.commandId); },
                                     InvokeTimed));
    ASSERT_TRUE(pumpUntil([&] { return heard.size() == 1; }));
    // The fresh request is stamped 40 and has age 0, so it passes. A count of 1 therefore belongs
    // to it and shows that the old one didn't reach the handler.
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(heard.front(), 0);
}

// ---- closing ------------------------------------------------------------------------------

TEST_F(CommandTest, CloseTellsTheOtherSideAndDropsPendingCallbacks)
{
    Pair pair = readyPair();
    pair.other->registerHandler(80, [](const IpcCommand&) { return withId(5); });
    int called = 0;
    // The handler gives no response, so the callback and its timer are both still there when
    // close() comes.
    ASSERT_TRUE(pair.creator->invoke(80, std::string("x"), [&](const IpcCommand&) { ++called; }, InvokeTimed));
    ASSERT_EQ(pair.creator->responseTimersForTest(), 1u);
    testsupport::FreshLogCapture log;
    pair.creator->close();
    // Checked without pumping in between: close() reports IpcClosed, clears the pending invokes
    // and removes their timers before it returns.
    EXPECT_EQ(pair.creatorStatus->codes(), (std::vector<IpcErrors>{IpcReady, IpcClosed}));
    EXPECT_EQ(pair.creator->pendingInvokesForTest(), 0u);
    EXPECT_EQ(pair.creator->responseTimersForTest(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return pair.otherStatus->count(IpcPeerSaidByebye) == 1; }));
    // Past the 30 s limit, to show that a callback dropped by close() gets no late time-out
    // either.
    advanceSeconds(31);
    EXPECT_EQ(called, 0);
    EXPECT_FALSE(pair.creator->invoke(80, std::string("x"), {}, 0));
    EXPECT_FALSE(pair.creator->registerHandler(81, [](const IpcCommand&) { return withId(5); }));
    EXPECT_TRUE(pair.creator->open({})) << "a closed channel opens nothing";
    EXPECT_FALSE(pair.creator->isReady());
    // A second close does nothing and logs nothing.
    const size_t lines = log.texts().size();
    pair.creator->close();
    EXPECT_EQ(log.texts().size(), lines);
}

TEST_F(CommandTest, CloseWithIgnoreByebyeSendsNothingButReports)
{
    Pair pair = readyPair(kTwoWay | IgnoreByebye);
    std::vector<std::string> seen;
    // Returns a nonzero id, so the other side doesn't try to answer a creator that is already
    // closed.
    pair.other->registerHandler(33, [&](const IpcCommand& c) { seen.push_back(c.payload); return withId(5); });
    pair.creator->close();
    EXPECT_EQ(pair.creatorStatus->count(IpcClosed), 1u);
    // A package behind the place of a byebye in the ring: once it is handled, a byebye
    // would have been heard.
    writeRaw(ringOf(pair.other->toDescription(), "channelIdB"), {rawPackage(33, 4, JsonPayload | LastFragment, "marker")});
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(pair.otherStatus->count(IpcPeerSaidByebye), 0u);
    EXPECT_TRUE(pair.other->isReady());
}

TEST_F(CommandTest, TwoThreadsClosingAtOnceTearDownOnce)
{
    Pair pair = readyPair();
    testsupport::FreshLogCapture log;
    // Both threads may enter close() together. The log is counted after both joins, when neither
    // can add a line any more, and one close line with one pair of doClose lines means that one of
    // the two calls did all the work.
    std::thread a([&] { pair.creator->close(); });
    std::thread b([&] { pair.creator->close(); });
    a.join();
    b.join();
    EXPECT_EQ(log.Count("dvoutil::Ipc::close"), 1u);
    EXPECT_EQ(log.Count("dvoutil::Ipc::doClose"), 2u) << "its first and last line, once";
    ASSERT_TRUE(pumpUntil([&] { return pair.otherStatus->count(IpcPeerSaidByebye) == 1; }));
}

TEST_F(CommandTest, CloseBeforeOpenAndNeverReady)
{
    auto unopened = initiator(FreshRingName("never"), kTwoWay);
    // Closing a channel that was never opened, and closing it again, must simply return.
    unopened->close();
    unopened->close();
    EXPECT_FALSE(unopened->isReady());

    // Declared before the channel and so destroyed after it: the channel may report to its
    // callback for as long as it exists.
    StatusLog status;
    auto waiting = initiator(FreshRingName("waiting"), kTwoWay);
    ASSERT_TRUE(waiting->open(status.callback()));
    waiting->close();  // on this thread, at once
    // With no other side the channel never became ready, so closing it reports IpcChannelError,
    // where a ready channel reports IpcClosed.
    EXPECT_EQ(status.codes(), std::vector<IpcErrors>{IpcChannelError});
}

TEST_F(CommandTest, CloseFromAHandlerOnTheMainThread)
{
    Pair pair = readyPair();
    bool closed = false;
    // The channel holds its handlers, so a handler holding a shared_ptr to the channel would form
    // a cycle and neither would ever be freed. The weak pointer avoids that, and the lock keeps
    // the channel alive while it closes.
    pair.other->registerHandler(90, [&, weak = std::weak_ptr<Ipc>(pair.other)](const IpcCommand&) {
        if (auto channel = weak.lock()) channel->close();
        closed = true;
        return withId(0, "bye");
    });
    ASSERT_TRUE(pair.creator->invoke(90, std::string("x"), {}, 0));
    // Finishing at all is the main point here: a close() that waited for the running handler to
    // end would wait for itself.
    ASSERT_TRUE(pumpUntil([&] { return closed && pair.creatorStatus->count(IpcPeerSaidByebye) == 1; }));
    EXPECT_EQ(pair.otherStatus->count(IpcClosed), 1u);
}

TEST_F(CommandTest, DroppingAnOpenChannelClosesIt)
{
    StatusLog creatorStatus;
    auto creator = Ipc::createInitiator("1.0", FreshRingName("dropped"), kTwoWay);
    ASSERT_TRUE(creator->open(creatorStatus.callback()));
    StatusLog otherStatus;
    auto other = fromDescription(creator->toDescription());
    ASSERT_TRUE(other->open(otherStatus.callback()));
    // Both sides have to be ready first, so that the other one is listening when the creator goes
    // away.
    ASSERT_TRUE(pumpUntil([&] { return creatorStatus.count(IpcReady) && otherStatus.count(IpcReady); }));
    creator.reset();  // the last reference: its threads are stopped, the other side told
    ASSERT_TRUE(pumpUntil([&] { return otherStatus.count(IpcPeerSaidByebye) == 1; }));
}

TEST_F(CommandTest, RendezvousDropsABrokenMessageAndStaysReady)
{
    const std::string id = FreshRingName("rendezvous");
    StatusLog status;
    // Without Write the channel has nobody to shake hands with and is ready as soon as open()
    // returns; the check below it runs without any pumping.
    auto listener = initiator(id, Read | SupportFragmental);
    std::vector<std::string> seen;
    // Registered before open(), so no package can be read while its handler is still missing.
    listener->registerHandler(1000, [&](const IpcCommand& c) { seen.push_back(c.payload); return withId(5); });
    ASSERT_TRUE(listener->open(status.callback()));
    ASSERT_TRUE(listener->isReady());
    testsupport::FreshLogCapture log;
    // The first package lacks LastFragment, so message 1 is unfinished when a package of message 2
    // follows. The listener has to discard "broken" and still deliver "good", without joining the
    // two texts.
    writeRaw(id + "-a", {rawPackage(1000, 1, JsonPayload, "broken"), rawPackage(1000, 2, JsonPayload | LastFragment, "good")});
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.front(), "good");
    EXPECT_TRUE(listener->isReady());
    // One broken message is no channel error: IpcReady stays the sole status reported.
    EXPECT_EQ(status.codes(), std::vector<IpcErrors>{IpcReady});
}

}  // namespace
}  // namespace ipctest
