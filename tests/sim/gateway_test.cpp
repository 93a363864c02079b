/*
 * Checks how the simulated gateway reads the text a client sends ahead of its relayed traffic. A
 * table of preambles runs through sim::CheckPreamble, each row with its server type, connection
 * role, expected verdict and target. Two more tests drive sim::GatewayEngine: one feeds a stream
 * in random pieces and compares what is left after the preamble, the other stages refusals and
 * reads the conference's record. Preamble() and With() build the texts, and Settings() supplies
 * the encrypted address that the DMZ rows depend on.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/engine.h"

namespace {

// Preambles written line by line from the gateway's request form.
std::string Preamble(std::vector<std::string> aLines)
{
    // Each line gets its own CRLF and one more closes the text, so the result ends in the empty
    // line that marks the end of the preamble.
    std::string text;
    for (const std::string& line : aLines) text += line + "\r\n";
    return text + "\r\n";
}

// "GET /" and "HTTP/1.1" are separate entries and go out as two lines; the row "request line on
// one line" expects the joined form to be refused. Cases() also picks entries by index, so
// reordering them changes what those rows test.
const std::vector<std::string> kHead = {"GET /", "HTTP/1.1", "Expires: Mon, 18 May 1974 00:00:00 GMT",
                                        "Pragma: no-cache", "Accept: application/qimvo-ssl-gateway, */*"};

std::vector<std::string> With(std::vector<std::string> aTail)
{
    // Works on a copy, so kHead stays intact for the next row. The order of the tail is kept,
    // which "location after the option" relies on.
    std::vector<std::string> lines = kHead;
    lines.insert(lines.end(), aTail.begin(), aTail.end());
    return lines;
}

// One row of the table. The target is compared only when accepted is true, so refused rows leave
// it empty.
struct PreambleCase {
    const char* name;
    std::string text;
    int serverType;
    sim::GatewayRole role;
    bool accepted;
    std::string target;
};

std::vector<PreambleCase> Cases()
{
    using R = sim::GatewayRole;
    // The table expects the plain form to pass with server type 0 and the X form with type 1. The
    // encrypted address passes with both, as long as the option line has the form of the server
    // type.
    const std::string plain = "QMV-Redirection-Address: tcp://127.0.0.4:14443";
    const std::string x = "X-QMV-Redirection-Address: tcp://127.0.0.4:14443";
    const std::string dmz = "X-Qmv-Redirection-Enc-Addr: ENCADDR";
    const std::string option = "QMV-Redirection-Option: 1";
    const std::string xOption = "X-QMV-Redirection-Option: 1";
    std::string reordered = Preamble(With({plain, option}));
    // Turns "GET /" into "EGT /" and leaves the rest of the text valid.
    std::swap(reordered[0], reordered[1]);
    std::string lfOnly = Preamble(With({plain, option}));
    // Each pass erases one character at the position of a CRLF, which is the CR, so the LF stays.
    // The loop ends when no CRLF is left.
    for (size_t p; (p = lfOnly.find("\r\n")) != std::string::npos;) lfOnly.erase(p, 1);
    std::vector<std::string> swapped = With({plain, option});
    std::swap(swapped[2], swapped[3]);
    return {
        {"type 0, plain", Preamble(With({plain, option})), 0, R::kCommand, true, "127.0.0.4:14443"},
        {"type 0, location", Preamble(With({plain, "QMV-Location-ID: loc7", option})), 0, R::kCommand, true,
         "127.0.0.4:14443"},
        {"type 1, X forms", Preamble(With({x, "X-QMV-Location-ID: loc7", xOption})), 1, R::kCommand, true,
         "127.0.0.4:14443"},
        {"DMZ, type 0", Preamble(With({dmz, option})), 0, R::kCommand, true, "127.0.0.4:15000"},
        {"DMZ, type 1", Preamble(With({dmz, xOption})), 1, R::kCommand, true, "127.0.0.4:15000"},
        {"type 1 data, media 1", Preamble(With({x, xOption, "QMV-MediaType: 1"})), 1, R::kData, true,
         "127.0.0.4:14443"},
        {"type 1 data, media 2", Preamble(With({x, xOption, "QMV-MediaType: 2"})), 1, R::kAny, true,
         "127.0.0.4:14443"},
        {"type 1 data, no media line", Preamble(With({x, xOption})), 1, R::kData, true, "127.0.0.4:14443"},

        {"media line on a command connection", Preamble(With({x, xOption, "QMV-MediaType: 1"})), 1, R::kCommand,
         false, ""},
        {"media line under type 0", Preamble(With({plain, option, "QMV-MediaType: 1"})), 0, R::kData, false, ""},
        {"media type 3", Preamble(With({x, xOption, "QMV-MediaType: 3"})), 1, R::kData, false, ""},
        {"X form under type 0", Preamble(With({x, xOption})), 0, R::kCommand, false, ""},
        {"plain form under type 1", Preamble(With({plain, option})), 1, R::kCommand, false, ""},
        {"mixed forms", Preamble(With({x, option})), 1, R::kCommand, false, ""},
        {"empty location line", Preamble(With({plain, "QMV-Location-ID: ", option})), 0, R::kCommand, false, ""},
        {"location after the option", Preamble(With({plain, option, "QMV-Location-ID: l"})), 0, R::kCommand, false,
         ""},
        {"no option line", Preamble(With({plain})), 0, R::kCommand, false, ""},
        {"no redirection line", Preamble(With({option})), 0, R::kCommand, false, ""},
        {"unknown encrypted address", Preamble(With({"X-Qmv-Redirection-Enc-Addr: OTHER", option})), 0,
         R::kCommand, false, ""},
        {"no port", Preamble(With({"QMV-Redirection-Address: tcp://127.0.0.4", option})), 0, R::kCommand, false, ""},
        {"port 0", Preamble(With({"QMV-Redirection-Address: tcp://127.0.0.4:0", option})), 0, R::kCommand, false,
         ""},
        {"not tcp://", Preamble(With({"QMV-Redirection-Address: udp://127.0.0.4:1", option})), 0, R::kCommand,
         false, ""},
        {"head lines swapped", Preamble(swapped), 0, R::kCommand, false, ""},
        {"request line on one line", Preamble({"GET / HTTP/1.1", kHead[2], kHead[3], kHead[4], plain, option}), 0,
         R::kCommand, false, ""},
        {"head damaged", reordered, 0, R::kCommand, false, ""},
        {"LF only", lfOnly, 0, R::kCommand, false, ""},
        {"extra header", Preamble(With({plain, option, "Host: x"})), 0, R::kCommand, false, ""},
        {"no empty line", Preamble(With({plain, option})).substr(0, Preamble(With({plain, option})).size() - 2), 0,
         R::kCommand, false, ""},
    };
}

sim::GatewaySettings Settings(int aServerType)
{
    sim::GatewaySettings s;
    s.serverType = aServerType;
    // ENCADDR is the only key, so the row with OTHER finds no target. Port 15000 differs from the
    // 14443 of the other rows, which shows that the address came from this map.
    s.dmzTargets["ENCADDR"] = "127.0.0.4:15000";
    return s;
}

TEST(SimGateway, PreambleTable)
{
    for (const PreambleCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        sim::PreambleCheck check = sim::CheckPreamble(c.text, Settings(c.serverType), c.role);
        EXPECT_EQ(check.ok, c.accepted) << check.reason;
        if (c.accepted) {
            EXPECT_EQ(check.target, c.target);
        }
    }
}

// The engine finds the end of the preamble in any cut of the stream; what follows is the
// relayed connection's, byte for byte.
TEST(SimGateway, RestOfTheStreamIsKeptUnchanged)
{
    // The fixed seed makes a failure repeatable. The generator runs on across the rounds, so the
    // same stream is cut differently each time.
    std::mt19937 random(3);
    std::string relayed(5000, '\0');
    for (char& c : relayed) c = static_cast<char>(random());
    relayed.replace(10, 4, "\r\n\r\n");  // the relayed bytes may hold the same marker
    const std::string preamble = Preamble(With({"QMV-Redirection-Address: tcp://127.0.0.4:14443", "QMV-Redirection-Option: 1"}));
    const std::string stream = preamble + relayed;
    for (int round = 0; round < 30; ++round) {
        sim::Conference conference;
        conference.script.SetGateway(Settings(0));
        sim::GatewayEngine engine(conference, 1, sim::GatewayRole::kCommand);
        std::string rest;
        size_t pos = 0;
        sim::GatewayEngine::State state = sim::GatewayEngine::kNeedMore;
        while (pos < stream.size()) {
            // Pieces are 1 to 61 bytes long, so a cut can fall inside the closing CRLF pair; the
            // minimum keeps the last piece within the stream.
            size_t take = std::min<size_t>(stream.size() - pos, 1 + random() % 61);
            state = engine.Feed(std::string_view(stream).substr(pos, take), 0);
            pos += take;
            // The piece that completes the preamble may already carry relayed bytes: with 5
            // preamble bytes outstanding and 20 fed, 15 belong to the rest. Later calls must
            // return kAccepted again, and TakeRest must hand out each byte once, or the comparison
            // below fails.
            if (state == sim::GatewayEngine::kAccepted) rest += engine.TakeRest();
        }
        ASSERT_EQ(state, sim::GatewayEngine::kAccepted);
        EXPECT_EQ(rest, relayed);
    }
}

TEST(SimGateway, RefusesTheFirstConnectionsWhenStagedAndRecordsEachPreamble)
{
    sim::Conference conference;
    sim::GatewaySettings settings = Settings(0);
    // Each connection has its own engine, so the count of refusals has to be kept across engines
    // that share the conference.
    settings.refuseCount = 2;
    conference.script.SetGateway(settings);
    const std::string preamble = Preamble(With({"QMV-Redirection-Address: tcp://127.0.0.4:14443", "QMV-Redirection-Option: 1"}));
    std::vector<sim::GatewayEngine::State> states;
    for (uint32_t i = 1; i <= 3; ++i) {
        sim::GatewayEngine engine(conference, i, sim::GatewayRole::kCommand);
        states.push_back(engine.Feed(preamble, 0));
    }
    EXPECT_EQ(states, (std::vector<sim::GatewayEngine::State>{sim::GatewayEngine::kRefused, sim::GatewayEngine::kRefused,
                                                               sim::GatewayEngine::kAccepted}));
    // A bare LF is refused without waiting for more.
    sim::GatewayEngine engine(conference, 4, sim::GatewayRole::kCommand);
    // Both staged refusals are used up by now, so this one comes from the text itself.
    EXPECT_EQ(engine.Feed("GET /\nHTTP/1.1\n", 0), sim::GatewayEngine::kRefused);
    std::vector<std::string> lines = conference.record.Lines();
    // Four engines leave four lines, the malformed preamble included. A staged refusal still
    // records the target it read, with the reason appended.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "preamble gateway target=127.0.0.4:14443 dmz=0 refused=refusal staged");
    EXPECT_EQ(lines[2], "preamble gateway target=127.0.0.4:14443 dmz=0");
}

}  // namespace
