// The demo road's parts that need no conference: its command line, the names and
// meanings on the timeline, the staged faults, the golden-order check and the secret scan.

#include <gtest/gtest.h>
#include <torvel/session_codes.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "road/codes.h"
#include "road/expect.h"
#include "road/faults.h"
#include "road/options.h"
#include "road/road.h"
#include "road/secrets.h"

namespace {

using Args = std::vector<std::string>;

TEST(DemoOptions, ReadsEveryOption)
{
    demo::Options o;
    std::string error;
    // A repeated --fault adds to the list in the order given, while --types takes one
    // comma-separated list. Naming a single way in --ways switches the other off, so split leaves
    // plain false.
    ASSERT_TRUE(demo::ParseOptions({"--fault", "mcc-silent", "--fault", "data-close", "--types", "8,16", "--ways",
                                    "split", "--packets", "12", "--speed", "20", "--log", "/tmp/x.log", "--quiet"},
                                   o, error))
        << error;
    EXPECT_EQ(o.faults, (Args{"mcc-silent", "data-close"}));
    EXPECT_EQ(o.types, (std::vector<uint8_t>{8, 16}));
    EXPECT_FALSE(o.plain);
    EXPECT_TRUE(o.split);
    EXPECT_EQ(o.packets, 12u);
    EXPECT_EQ(o.speed, 20.0);
    EXPECT_EQ(o.logFile, "/tmp/x.log");
    EXPECT_TRUE(o.quiet);

    // An empty argument list is a valid one. It gives both ways and real-time speed, and the
    // checks on it pin the defaults a bare run of the demo depends on.
    demo::Options defaults;
    ASSERT_TRUE(demo::ParseOptions({}, defaults, error));
    EXPECT_EQ(defaults.types, demo::AllTypes());
    EXPECT_EQ(demo::AllTypes(), (std::vector<uint8_t>{4, 8, 16, 32, 64}));
    EXPECT_TRUE(defaults.plain && defaults.split);
    EXPECT_EQ(defaults.speed, 1.0);
}

TEST(DemoOptions, RefusesBadArguments)
{
    // The rows cover a missing value, an unknown name, a malformed list, a bare word and numbers
    // out of range. 100001 packets is refused, and 1e3 is refused although it looks like a number.
    // The speed nan needs care: it compares false with everything, so a parser that only tests for
    // values of zero or less would let it through.
    const std::vector<Args> bad = {
        {"--fault"},           {"--fault", "no-such-fault"}, {"--types", "5"},      {"--types", ","},
        {"--types", "8,x"},    {"--ways", "both"},           {"--ways", ""},        {"--packets", "-1"},
        {"--packets", "1e3"},  {"--packets", "100001"},      {"--speed", "0"},      {"--speed", "-2"},
        {"--speed", "nan"},    {"--speed", "inf"},           {"--speed", "3x"},     {"--log"},
        {"--unknown"},         {"fault"},
    };
    for (const Args& args : bad) {
        // Each row starts from fresh options and an empty error text, so a message left by an
        // earlier refusal cannot make a later row pass.
        demo::Options o;
        std::string error;
        EXPECT_FALSE(demo::ParseOptions(args, o, error)) << args[0] << (args.size() > 1 ? " " + args[1] : "");
        EXPECT_FALSE(error.empty());
    }
}

TEST(DemoCodes, NamesWithMeanings)
{
    struct Case {
        std::string got;
        std::string want;
    };
    // Codes with a known meaning print as number and meaning, and transport results keep their
    // hexadecimal form. An unknown code must not be lost: 12345 and 4711 print as the bare number.
    // 0x46064005 has no text of its own here but still gets the general one for a transport
    // result, and a leave code such as 7 is named as the server's.
    const Case cases[] = {
        {demo::StatusText(54000), "54000 MCC request issued"},
        {demo::StatusText(55003), "55003 join request sent"},
        {demo::StatusText(55005), "55005 all data transports bound"},
        {demo::StatusText(12345), "12345"},
        {demo::JoinResultText(0), "0 joined"},
        {demo::JoinResultText(65026), "65026 capacity full (627)"},
        {demo::JoinResultText(65006), "65006 gave up"},
        {demo::LeaveResultText(65002), "65002 session lost or left silently"},
        {demo::LeaveResultText(7), "7 server leave code"},
        {demo::ReasonText(65100), "65100 response timer expired"},
        {demo::ReasonText(0x46064015), "0x46064015 TLS required"},
        {demo::ReasonText(0x46064011), "0x46064011 refused by the SSL gateway"},
        {demo::ReasonText(0x46064005), "0x46064005 transport result"},
        {demo::ReasonText(12038), "12038 certificate name mismatch"},
        {demo::ReasonText(4711), "4711"},
        {demo::TransportTypeText(0), "0 UDP"},
        {demo::TransportTypeText(1), "1 TCP"},
        {demo::TransportTypeText(3), "3 TLS"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Between them the default types in both ways carry data over every path.
TEST(DemoPaths, TheDefaultRoadCoversEveryPath)
{
    // Several combinations of type and way may lead to the same path, so a set is enough: only the
    // presence of each path matters, not how often it is used. Changing a default path can leave
    // one without any end-to-end run, and this test then fails.
    std::set<demo::DataPath> paths;
    for (uint8_t type : demo::DefaultTypes())
        for (bool split : {false, true}) paths.insert(demo::DefaultDataPath(type, split));
    for (demo::DataPath p : {demo::DataPath::kUdp, demo::DataPath::kTcp, demo::DataPath::kTls, demo::DataPath::kGateway})
        EXPECT_TRUE(paths.count(p)) << demo::DataPathText(p);
}

TEST(DemoFaults, EachNamedOnceListedAndStaging)
{
    std::set<std::string> names;
    const std::string list = demo::FaultList();
    for (const demo::Fault& f : demo::Faults()) {
        // insert reports false in its second member when the name is already there, which is how a
        // duplicate in the table shows up.
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
        // The blank after the name stops a longer name from standing in for a shorter one: without
        // it, join-reject would be found inside join-reject-5 even if it had no row of its own.
        EXPECT_NE(list.find(std::string(f.name) + " "), std::string::npos) << f.name;
        EXPECT_NE(list.find(f.expected), std::string::npos) << f.name;
        // This compares addresses, not contents: FindFault must hand out a pointer into the same
        // table that Faults() returns, not to a copy.
        EXPECT_EQ(demo::FindFault(f.name), &f);
    }
    EXPECT_EQ(demo::FindFault("no-such-fault"), nullptr);
    // A sample of rows against what they hand the conference.
    demo::Staging s;
    // All four faults stage into one Staging object, and each must leave the settings of the
    // others alone. The refused list holds one role afterwards, so only mcc-refused added to it.
    demo::FindFault("mcc-refused")->stage(s);
    demo::FindFault("join-reject")->stage(s);
    demo::FindFault("data-silent")->stage(s);
    demo::FindFault("mcc-cert-expired")->stage(s);
    ASSERT_EQ(s.refused.size(), 1u);
    EXPECT_EQ(s.refused[0], sim::Role::kMcc);
    EXPECT_EQ(s.mcs.rejectCount, 1);
    EXPECT_EQ(s.mcs.rejectCode, MM_SESSION_REASON_JOIN_REJECTED);
    EXPECT_EQ(s.data.drop, sim::DataSettings::kSilent);
    EXPECT_TRUE(s.data.dropCountsMedia) << "the silence starts after the binding";
    EXPECT_TRUE(s.mediaOverUdp);
    EXPECT_EQ(s.host.certificates[sim::Role::kMcc], sim::CertVariant::kExpired);
}

// Turns tokens such as "OnSessionStatus 54000" into events, all on one thread. The text before the
// first blank is the name and the rest is the code, here 54000. A token without a blank is all
// name and leaves the code at its default. A rest that does not start with a number makes
// std::stoul throw, which fails the test.
std::vector<demo::SinkEvent> EventsOf(const std::vector<std::string>& aTokens, std::thread::id aThread)
{
    std::vector<demo::SinkEvent> out;
    for (const std::string& t : aTokens) {
        demo::SinkEvent e;
        const size_t blank = t.find(' ');
        e.name = t.substr(0, blank);
        if (blank != std::string::npos) e.code = static_cast<uint32_t>(std::stoul(t.substr(blank + 1)));
        e.thread = aThread;
        out.push_back(e);
    }
    return out;
}

TEST(DemoGoldenOrder, MediaSessionAndType16)
{
    const std::thread::id main = std::this_thread::get_id();
    const std::vector<std::string> media = {
        "OnSessionStatus 54000", "OnMCCInfo",    "OnSessionStatus 55000",   "OnMCSInfo",
        "OnSessionStatus 55001", "GetUserInfo",  "OnSessionStatus 55003",   "OnConnStatus",
        "OnSessionJoin 0",       "OnSDPAnswer",  "OnSessionStatus 55004",   "OnNotifyDataTransptType",
        "OnDataConnInfo",        "OnSessionStatus 55005"};
    demo::SessionShape shape;
    shape.type = 8;
    shape.mainThread = main;
    // The other golden-order tests build their events from GoldenOrder itself, so a wrong order
    // there would go unnoticed by them. This comparison with a list written out by hand is what
    // pins the content.
    EXPECT_EQ(demo::GoldenOrder(shape), media);
    EXPECT_TRUE(demo::CheckGoldenOrder(EventsOf(media, main), shape).empty());

    // Callbacks outside the road may come between its steps, and the connection timeline
    // each time it grows.
    std::vector<std::string> withData = media;
    // The inserts go from the back to the front so that the earlier index stays valid. Both at
    // index 9 land between the join answer and OnSDPAnswer; the one at index 4 lands between
    // OnMCSInfo and status 55001.
    withData.insert(withData.begin() + 9, "OnRosterChanged 1");
    withData.insert(withData.begin() + 9, "OnConnStatus");
    withData.insert(withData.begin() + 4, "OnConnStatus");
    withData.push_back("OnReceiveRTPData");
    EXPECT_TRUE(demo::CheckGoldenOrder(EventsOf(withData, main), shape).empty());

    // Two proxies: 55004 and OnDataConnInfo twice each.
    shape.proxies = 2;
    const std::vector<std::string> two = demo::GoldenOrder(shape);
    EXPECT_EQ(std::count(two.begin(), two.end(), "OnSessionStatus 55004"), 2);
    EXPECT_EQ(std::count(two.begin(), two.end(), "OnDataConnInfo"), 2);
    // The one-proxy run has a single 55004 and a single OnDataConnInfo, so against a shape with
    // two proxies it must be reported as incomplete.
    EXPECT_FALSE(demo::CheckGoldenOrder(EventsOf(media, main), shape).empty());

    demo::SessionShape t16;
    t16.type = 16;
    t16.mainThread = main;
    std::vector<std::string> road16 = media;
    // Type 16 has no SDP exchange, so its order is the media one without OnSDPAnswer. The check is
    // strict in both directions: the unchanged media run, with its SDP answer, is a problem for
    // type 16.
    road16.erase(std::find(road16.begin(), road16.end(), "OnSDPAnswer"));
    EXPECT_TRUE(demo::CheckGoldenOrder(EventsOf(road16, main), t16).empty());
    EXPECT_FALSE(demo::CheckGoldenOrder(EventsOf(media, main), t16).empty());

    // A session that finds its shared command transport up hears 55002 after 55001.
    std::vector<std::string> shared = media;
    shared.insert(std::find(shared.begin(), shared.end(), "OnSessionStatus 55001") + 1, "OnSessionStatus 55002");
    // The shape is reused, so the proxy count goes back to one before the shared runs are checked.
    // sharedCommand then has three states: as first set up it refuses 55002, true demands it, and
    // after reset() runs with and without it both pass.
    shape.proxies = 1;
    EXPECT_FALSE(demo::CheckGoldenOrder(EventsOf(shared, main), shape).empty());
    shape.sharedCommand = true;
    EXPECT_TRUE(demo::CheckGoldenOrder(EventsOf(shared, main), shape).empty());
    EXPECT_FALSE(demo::CheckGoldenOrder(EventsOf(media, main), shape).empty());
    shape.sharedCommand.reset();
    EXPECT_TRUE(demo::CheckGoldenOrder(EventsOf(shared, main), shape).empty());
    EXPECT_TRUE(demo::CheckGoldenOrder(EventsOf(media, main), shape).empty());
}

TEST(DemoGoldenOrder, UpToTheJoin)
{
    const std::thread::id main = std::this_thread::get_id();
    demo::SessionShape shape;
    shape.type = 16;
    shape.mainThread = main;
    // With throughBind off the expected order ends at the successful join, and later events are
    // ignored rather than reported.
    shape.throughBind = false;
    const std::vector<std::string> golden = demo::GoldenOrder(shape);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(golden.back(), "OnSessionJoin 0");
    // What comes after the join is not this road's.
    std::vector<std::string> more = golden;
    more.push_back("OnSessionStatus 55004");
    EXPECT_TRUE(demo::CheckGoldenOrder(EventsOf(more, main), shape).empty());
    // The first pop takes away the extra 55004, the second the join itself. The run now stops one
    // step short, which must be reported.
    more.pop_back();
    more.pop_back();
    EXPECT_FALSE(demo::CheckGoldenOrder(EventsOf(more, main), shape).empty());
}

TEST(DemoGoldenOrder, FindsWhatIsWrong)
{
    const std::thread::id main = std::this_thread::get_id();
    demo::SessionShape shape;
    shape.type = 4;
    shape.mainThread = main;
    const std::vector<std::string> golden = demo::GoldenOrder(shape);
    // Each case is the golden run with one thing spoiled, so a case that passes the check points
    // at the one rule that is no longer kept.
    struct Case {
        const char* what;
        std::vector<std::string> tokens;
    };
    std::vector<std::string> swapped = golden;
    std::swap(swapped[1], swapped[2]);
    std::vector<std::string> missing = golden;
    missing.pop_back();
    std::vector<std::string> twice = golden;
    // A second 55005 is a problem, unlike a second OnConnStatus or received data, which may come
    // in any number: a step of the road itself has a fixed count.
    twice.push_back("OnSessionStatus 55005");
    std::vector<std::string> noConnStatus = golden;
    noConnStatus.erase(std::find(noConnStatus.begin(), noConnStatus.end(), "OnConnStatus"));
    std::vector<std::string> failed = golden;
    // Keeps the first eight steps, which in the media order end with OnConnStatus, and puts a
    // failed join where the successful one belongs. The code after the name must therefore count,
    // not just the callback's name.
    failed.resize(8);
    failed.push_back("OnSessionJoin 65002");
    const Case cases[] = {{"swapped", swapped}, {"missing", missing}, {"twice", twice}, {"failed join", failed},
                         {"no connection timeline after the join request", noConnStatus}};
    for (const Case& c : cases) EXPECT_FALSE(demo::CheckGoldenOrder(EventsOf(c.tokens, main), shape).empty()) << c.what;
}

TEST(DemoGoldenOrder, SplitWayThreads)
{
    const std::thread::id main = std::this_thread::get_id();
    std::thread::id other;
    // This thread exists only to supply a second id. The join makes its write visible before the
    // id is used, and since the main thread is still running the two ids differ.
    std::thread([&] { other = std::this_thread::get_id(); }).join();
    demo::SessionShape shape;
    shape.type = 32;
    shape.split = true;
    shape.mainThread = main;
    std::vector<demo::SinkEvent> events = EventsOf(demo::GoldenOrder(shape), main);
    // GetUserInfo comes apart on the session thread, and so may received data.
    for (demo::SinkEvent& e : events)
        if (e.name == "GetUserInfo") e.thread = other;
    demo::SinkEvent data;
    data.name = "OnReceiveRTPData";
    data.thread = other;
    events.push_back(data);
    EXPECT_TRUE(demo::CheckGoldenOrder(events, shape).empty());

    // It may come before callbacks that the session made earlier, still on their way.
    std::vector<demo::SinkEvent> early = events;
    const auto userInfo = std::find_if(early.begin(), early.end(), [](const demo::SinkEvent& e) { return e.name == "GetUserInfo"; });
    // Moves GetUserInfo to index 1 and shifts the events that stood before it back by one place,
    // leaving their order as it was. From index 5, for example, the events at 1 to 4 move to 2 to
    // 5.
    std::rotate(early.begin() + 1, userInfo, userInfo + 1);
    EXPECT_TRUE(demo::CheckGoldenOrder(early, shape).empty());
    // Only the place of GetUserInfo is free in the split way; a run that lacks it altogether is
    // still a problem.
    std::vector<demo::SinkEvent> never = events;
    std::erase_if(never, [](const demo::SinkEvent& e) { return e.name == "GetUserInfo"; });
    EXPECT_FALSE(demo::CheckGoldenOrder(never, shape).empty());

    // Here GetUserInfo stays on the main thread, which the split way does not accept. The order is
    // right, so the complaint can come only from the thread rule.
    std::vector<demo::SinkEvent> userInfoOnMain = EventsOf(demo::GoldenOrder(shape), main);
    EXPECT_FALSE(demo::CheckGoldenOrder(userInfoOnMain, shape).empty());
    std::vector<demo::SinkEvent> statusOffMain = events;
    // The reverse case: a status callback, the first event of the run, arrives off the main
    // thread.
    statusOffMain[0].thread = other;
    EXPECT_FALSE(demo::CheckGoldenOrder(statusOffMain, shape).empty());
    // In the plain way every callback comes on the calling thread; no thread rule.
    shape.split = false;
    EXPECT_TRUE(demo::CheckGoldenOrder(userInfoOnMain, shape).empty());
}

// Builds a single report for the outcome tests. The thread and the time keep their defaults, since
// these tests concern only names, codes, reasons and order.
demo::SinkEvent Report(const char* aName, uint32_t aCode, uint32_t aReason = 0)
{
    demo::SinkEvent e;
    e.name = aName;
    e.code = aCode;
    e.reason = aReason;
    return e;
}

TEST(DemoFaults, OutcomesReachedOrNot)
{
    using O = demo::Outcome;
    const demo::SinkEvent mcc = Report("OnSessionStatus", 54000);
    const demo::SinkEvent failed = Report("OnSessionJoin", 65002, 65018);
    const demo::SinkEvent joined = Report("OnSessionJoin", 0);
    const demo::SinkEvent gaveUp = Report("OnSessionJoin", 65006);
    const demo::SinkEvent lost = Report("OnSessionLeave", 65002, 3);
    const demo::SinkEvent leftFor7 = Report("OnSessionLeave", 7);
    const demo::SinkEvent cert = Report("OnSecurityCertification", 1);
    // An outcome names the report to look for, its code, an optional reason and what has to
    // follow. An empty reason accepts whatever reason the report carries.
    struct Case {
        const char* what;
        O outcome;
        std::vector<demo::SinkEvent> events;
        bool reached;
    };
    // What follows is looked for only after the matching report: a join before the failure is no
    // recovery. In the first row the failure 65002 with reason 65018 matches, and the later join
    // with result 0 completes the recovery. kReconnects is content with a new 54000, kGivesUp
    // needs 65006, which may be the matching report itself, and kStays fails on any later 54000.
    const Case cases[] = {
        {"rejected then joined", {O::kJoin, 65002, 65018u, O::kRecovers}, {mcc, failed, mcc, joined}, true},
        {"rejected, not yet joined", {O::kJoin, 65002, 65018u, O::kRecovers}, {mcc, failed, mcc}, false},
        {"a join before the failure is no recovery", {O::kJoin, 65002, 65018u, O::kRecovers}, {joined, failed}, false},
        {"other reason", {O::kJoin, 65002, 65100u, O::kRecovers}, {failed, joined}, false},
        {"any reason", {O::kJoin, 65002, {}, O::kReconnects}, {mcc, failed, mcc}, true},
        {"no new MCC request", {O::kJoin, 65002, {}, O::kReconnects}, {mcc, failed}, false},
        {"gave up after failing", {O::kJoin, 65002, 65018u, O::kGivesUp}, {failed, mcc, failed, gaveUp}, true},
        {"failing, not given up", {O::kJoin, 65002, 65018u, O::kGivesUp}, {failed, mcc, failed}, false},
        {"the give-up itself", {O::kJoin, 65006, {}, O::kGivesUp}, {mcc, gaveUp}, true},
        {"server leave 3 then joined", {O::kLeave, 65002, 3u, O::kRecovers}, {joined, lost, mcc, joined}, true},
        {"leave expected, join failed", {O::kLeave, 65002, {}, O::kContinues}, {failed}, false},
        {"left for good", {O::kLeave, 7, {}, O::kStays}, {joined, leftFor7}, true},
        {"left, then a new MCC request", {O::kLeave, 7, {}, O::kStays}, {joined, leftFor7, mcc}, false},
        {"certificate asked", {O::kCertificate, 0, {}, O::kContinues}, {mcc, cert}, true},
        {"nothing expected", {O::kNone, 0, {}, O::kContinues}, {}, true},
        // Where nothing is expected the session must go on.
        {"nothing expected, a redirect asks again", {O::kNone, 0, {}, O::kContinues}, {mcc, mcc, joined}, true},
        {"nothing expected, left and back", {O::kNone, 0, {}, O::kContinues}, {mcc, joined, lost, mcc, joined}, false},
        {"nothing expected, left by the server", {O::kNone, 0, {}, O::kContinues}, {mcc, joined, leftFor7}, false},
        {"nothing expected, a join failed", {O::kNone, 0, {}, O::kContinues}, {mcc, failed}, false},
        {"nothing expected, given up", {O::kNone, 0, {}, O::kContinues}, {mcc, gaveUp}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(demo::OutcomeReached(c.outcome, c.events), c.reached) << c.what;
}

TEST(DemoFaults, StoppingShortIsNamed)
{
    const demo::SinkEvent mcc = Report("OnSessionStatus", 54000);
    // The leave is reported with its code and reason, then the return. Two MCC requests and a join
    // follow the leave, yet they make one problem together, so the list has two entries and not
    // four.
    const std::vector<std::string> problems = demo::StoppedShort(
        {mcc, Report("OnSessionJoin", 0), Report("OnSessionLeave", 65002, 65101), mcc, mcc, Report("OnSessionJoin", 0)});
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("left: OnSessionLeave 65002"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("65101"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("reconnected"), std::string::npos) << problems[1];
    // A second MCC request after the join, with no leave or failure before it, does not count as a
    // reconnect.
    EXPECT_TRUE(demo::StoppedShort({mcc, Report("OnSessionJoin", 0), mcc}).empty());
}

TEST(DemoSecrets, FoundAndNamedNeverShown)
{
    const std::string ticket = demo::RandomSecret(32);
    const std::string pwd = demo::RandomSecret(24);
    EXPECT_EQ(ticket.size(), 32u);
    EXPECT_NE(ticket, demo::RandomSecret(32));
    // The last line holds both secrets, the password ahead of the ticket. The results expected
    // below count lines from one and, within a line, follow the order of the secrets handed in, so
    // the ticket is named first. They give only the secret's name, because a report that quoted
    // the value would itself leak it.
    const std::vector<std::string> lines = {"clean line", "ticket=" + ticket, "nothing", "a=ice-pwd:" + pwd + " and " + ticket};
    const std::vector<std::string> found = demo::FindSecrets(lines, {{"ticket", ticket}, {"ICE password", pwd}, {"unset", ""}});
    EXPECT_EQ(found, (std::vector<std::string>{"line 2 holds the ticket", "line 4 holds the ticket",
                                               "line 4 holds the ICE password"}));
    EXPECT_TRUE(demo::FindSecrets({"clean"}, {{"ticket", ticket}}).empty());
}

}  // namespace
