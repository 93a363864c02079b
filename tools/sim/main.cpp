// torvel-sim: the simulated conference on loopback sockets, shaped by flags, printing its
// record as it grows. The first line names the port and the CA file, so that a test or
// the demo can map the client's port 443 (TORVEL_VQ_PORT_MAP) and trust the CA
// (TORVEL_CA_FILE).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dorn/clock.h"
#include "sim/data.h"
#include "sim/pdus.h"
#include "sim/record.h"
#include "sim/socket_host.h"

namespace {

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. The loop at the end of main polls it and does the real shutdown.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Goes to standard output for --help and to standard error after an unknown flag or a missing
// value. The flag chain in main does not read this text, so a new flag has to be entered in both
// places.
const char* kUsage =
    "usage: torvel-sim [flags]\n"
    "  --mcc ADDR --mcc-b ADDR --mcs ADDR --gateway ADDR   role addresses (127.0.0.2-5)\n"
    "  --port N                  the port of every role (0: a free one)\n"
    "  --ca-file PATH            where to write the CA certificate (default /tmp/torvel-sim-ca.pem)\n"
    "  --mcc-answer STATUS[:BODY] queue one MCC answer (repeatable); BODY 'mcs' names this MCS\n"
    "  --mcc-default STATUS[:BODY] the answer after the queue (default 200:mcs)\n"
    "  --mcc-silent | --mcc-close-early   queue a silent or early-closing answer\n"
    "  --mcc-delay MS            delay of every queued answer after this flag\n"
    "  --mcc-full-from N:STATUS  answer STATUS (625-628) from the N-th request on\n"
    "  --cert ROLE:VARIANT       mcc|mccB|mcs|gateway : valid|expired|wrong-name|unknown-issuer\n"
    "  --refuse ROLE             the role does not listen\n"
    "  --join-reject N[:CODE]    reject the first N joins (default code 65018)\n"
    "  --join-echo N             answer joins with this echo instead of the request's\n"
    "  --conference-text         answer joins with 195 (conference id as text)\n"
    "  --server-version N        add the server version to join answers\n"
    "  --ignore TYPE             never answer PDUs of this type (206, 252, ...)\n"
    "  --delay TYPE:MS           answer PDUs of this type after MS\n"
    "  --close-on TYPE           close the connection on a PDU of this type\n"
    "  --sdp normal|noice|lf     the SDP answer's form\n"
    "  --crc-off                 answer 220 with enable 0\n"
    "  --server-type N           the gateway's header forms (1: X- forms)\n"
    "  --gateway-refuse N        refuse the first N gateway connections\n"
    "  --dmz ENC=HOST:PORT       where a DMZ preamble's encrypted address leads\n"
    "  --push-leave CODE@MS      send a server leave (14) MS after start\n"
    "  --udp-port N              the MCS's type-16 UDP port, named in join answers (0: a free one)\n"
    "  --media-udp-port N        the MCS's media UDP port, named in SDP answers (0: a free one)\n"
    "  --push-212 MS             send a downlink report (212) on every type-16 data connection MS after start\n"
    "  --push-voip N[:FLAGS]@MS  send a 72 with N packets (FLAGS 0x100: encrypted) on every type-16 data connection\n"
    "  --stun-requests           after its first STUN answer on a media connection the MCS asks the client itself\n"
    "  --scenario FILE           more flags, one per line without the dashes ('#' starts a comment)\n"
    "  --run-seconds N           stop after N seconds (default: until SIGINT/SIGTERM)\n"
    "\n"
    "Data-side faults, and what the client is expected to do (APPS: app-type bits, 0 or absent: all):\n"
    "  --data-close N[:APPS]     the data connection is closed on its N-th unit (bind included);\n"
    "                            type 16: the session sees the data transport's loss; media: the client\n"
    "                            STUN object reconnects the media connection or gives it up\n"
    "  --data-reset N[:APPS]     the same, ended with a reset instead of an orderly close\n"
    "  --data-silent N[:APPS]    from its N-th unit on nothing is answered (on UDP no end is seen): the\n"
    "                            client STUN object gives the quiet UDP path up with reason 65101 and the\n"
    "                            data transport moves to TCP\n"
    "  --stun-stop N             from the N-th STUN request of a media connection none is answered (1: all):\n"
    "                            the binding does not finish; the client resends and then gives the path up\n"
    "  --stun-delay MS           every STUN answer comes MS late, so that the client sends more than 30\n"
    "                            requests in 30 s and reports them in PDU 70 on the command transport\n"
    "  --bind-refuse CODE        every bind is answered with result CODE: the session leaves silently\n"
    "  --bind-215 FLAGS          type-16 binds are answered with 215 carrying FLAGS (bit 0 CRC, bit 2 new key)\n"
    "  --bind-key-lengths K:I    the 215 key record holds a K-byte key and an I-byte IV: the client logs the\n"
    "                            failed length checks and hands the key on as read\n"
    "  --bad-trailer N           the N-th media packet sent on a connection has a trailer that does not\n"
    "                            check: the client logs \"verify CRC cipher failed!\" and drops that packet\n"
    "  --trailer-without-keys    media packets carry trailers also where the client negotiated no CRC keys:\n"
    "                            the client hands them on with the 16 bytes still attached\n"
    "  --udp-unreachable APPS    UDP of these app types is never answered: their data transport connects\n"
    "                            over TCP while the others use UDP, and the session reconnects the one\n"
    "                            whose kind differs from the others on its command transport\n"
    "  --rebind-unanswered       a rebuild's bind gets no answer: the rebuild fails (after 15 s on a stream,\n"
    "                            1000 sends on UDP) and the session is told 0x46004001\n";

// A scenario file: flags without their dashes, one per line, with their values.
bool ReadScenario(const std::string& aPath, std::vector<std::string>& aArgs)
{
    std::ifstream in(aPath);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find gives npos and substr keeps the whole line. A line that is blank or
        // only a comment yields no words and adds nothing.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        bool first = true;
        while (words >> word) {
            // Only the first word of a line gets the dashes: "join-reject 2:65018 # twice" becomes
            // "--join-reject" and "2:65018". Words are cut at white space, so a value holding a
            // space cannot be written in a scenario file.
            aArgs.push_back(first ? "--" + word : word);
            first = false;
        }
    }
    return true;
}

// Cuts at the first separator and leaves any later one in the right part: "200:a:b" gives "200"
// and "a:b". Without a separator both outputs stay untouched, and callers use the false result
// either to take the whole text as one value or to report a malformed flag.
bool Split(const std::string& aText, char aSep, std::string& aLeft, std::string& aRight)
{
    size_t p = aText.find(aSep);
    if (p == std::string::npos) return false;
    aLeft = aText.substr(0, p);
    aRight = aText.substr(p + 1);
    return true;
}

// Compares against sim::RoleName, so the spellings accepted here are the ones that function gives.
// aRole is written only on a match; callers leave it uninitialised and must test the result before
// using it.
bool RoleOf(const std::string& aName, sim::Role& aRole)
{
    for (sim::Role r : {sim::Role::kMcc, sim::Role::kMccB, sim::Role::kMcs, sim::Role::kGateway})
        if (aName == sim::RoleName(r)) {
            aRole = r;
            return true;
        }
    return false;
}

// Works as RoleOf does, with the names from sim::VariantName; aVariant is set only when true is
// returned.
bool VariantOf(const std::string& aName, sim::CertVariant& aVariant)
{
    for (sim::CertVariant v : {sim::CertVariant::kValid, sim::CertVariant::kExpired, sim::CertVariant::kWrongName,
                               sim::CertVariant::kUnknownIssuer})
        if (aName == sim::VariantName(v)) {
            aVariant = v;
            return true;
        }
    return false;
}

uint32_t Number(const std::string& aText)
{
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "0x100" is 256, "100" is 100 and "010" is 8. PDU
    // types and flag words can thus be given in hex.
    unsigned long value = std::strtoul(aText.c_str(), &end, 0);
    // end stops at the first character that is not part of the number, so "15s" is turned down.
    // The empty text needs its own test, because there end already points at the terminator. Bad
    // input ends the program with status 2, so callers have no error to handle.
    if (aText.empty() || *end) {
        std::cerr << "not a number: " << aText << "\n";
        std::exit(2);
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv)
{
    // Declared before the host, which is built on a reference to it, so that the host is destroyed
    // first.
    sim::Conference conference;
    sim::SocketHostOptions options;
    std::string caFile = "/tmp/torvel-sim-ca.pem";
    // An answer whose body is to name the MCS cannot be completed while flags are still being
    // read, since --mcs may follow --mcc-answer. mcsBody marks it, and the body is filled in after
    // the host has started.
    struct PendingAnswer {
        sim::MccAnswer answer;
        bool mcsBody;
    };
    std::vector<PendingAnswer> answers;
    // Stands for the documented default 200:mcs until --mcc-default replaces it.
    PendingAnswer fallback{{sim::MccAnswer::kAnswer, 200, "", 0}, true};
    int64_t mccDelay = 0;
    std::vector<sim::Role> refused;
    sim::McsSettings mcs;
    sim::GatewaySettings gateway;
    std::vector<std::pair<uint8_t, sim::PduRule>> rules;
    std::vector<std::pair<uint32_t, int64_t>> leaves;
    int runSeconds = 0;
    sim::DataSettings data;
    bool stunRequests = false;
    std::vector<int64_t> downlinks;
    struct VoipPush {
        uint32_t packets;
        uint16_t flags;
        int64_t ms;
    };
    std::vector<VoipPush> voips;

    // The flags are copied into a vector because --scenario inserts further ones while the loop is
    // running; the size is therefore read afresh on each pass.
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        // Bound to the element, not to the index, so it still names the flag after value() has
        // moved i on. That is what lets the last branch report the right flag when a Split in a
        // condition has failed.
        const std::string& flag = args[i];
        // Takes the next argument and advances i past it, so it must be called just once for a
        // flag. In conditions joined with && it runs only after the flag name has matched; placed
        // first, it would swallow arguments of other flags. It returns a copy, which stays valid
        // when args is changed.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << flag << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return args[++i];
        };
        auto answerOf = [&](const std::string& aText) {
            std::string status, body;
            // mccDelay is read at the time of the call, so a delay applies to the answers that
            // follow --mcc-delay and not to earlier ones. With "--mcc-answer 500 --mcc-delay 200
            // --mcc-answer 200:mcs" only the second answer is late. --mcc-default passes through
            // here too and takes the delay in the same way.
            PendingAnswer a{{sim::MccAnswer::kAnswer, 0, "", mccDelay}, false};
            // Without a colon the whole text is the status and the body stays empty: "503" is an
            // answer of 503 with no body.
            if (!Split(aText, ':', status, body)) status = aText;
            a.answer.status = static_cast<int>(Number(status));
            a.mcsBody = body == "mcs";
            if (!a.mcsBody) a.answer.body = body;
            return a;
        };
        std::string a, b;
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (flag == "--mcc") {
            options.addresses.mcc = value();
        } else if (flag == "--mcc-b") {
            options.addresses.mccB = value();
        } else if (flag == "--mcs") {
            options.addresses.mcs = value();
        } else if (flag == "--gateway") {
            options.addresses.gateway = value();
        } else if (flag == "--port") {
            options.port = static_cast<uint16_t>(Number(value()));
        } else if (flag == "--ca-file") {
            caFile = value();
        } else if (flag == "--mcc-answer") {
            answers.push_back(answerOf(value()));
        } else if (flag == "--mcc-default") {
            fallback = answerOf(value());
        } else if (flag == "--mcc-silent" || flag == "--mcc-close-early") {
            // Neither kind carries a status or a body, but both take a place in the same queue as
            // the ordinary answers, so the order of the flags is kept.
            answers.push_back({{flag == "--mcc-silent" ? sim::MccAnswer::kSilent : sim::MccAnswer::kCloseEarly, 0, "",
                                mccDelay},
                               false});
        } else if (flag == "--mcc-delay") {
            mccDelay = Number(value());
        } else if (flag == "--mcc-full-from" && Split(value(), ':', a, b)) {
            // The value was already taken and cut by the condition above. Had it held no colon,
            // the chain would have run on to the final branch and ended with the usage text.
            conference.script.SetMccFullFrom(static_cast<int>(Number(a)), static_cast<int>(Number(b)));
        } else if (flag == "--cert" && Split(value(), ':', a, b)) {
            sim::Role role;
            sim::CertVariant variant;
            if (!RoleOf(a, role) || !VariantOf(b, variant)) {
                std::cerr << "bad --cert\n";
                return 2;
            }
            // One entry is kept for a role, so a repeated --cert for the same role replaces the
            // earlier variant.
            options.certificates[role] = variant;
        } else if (flag == "--refuse") {
            sim::Role role;
            if (!RoleOf(value(), role)) {
                std::cerr << "bad --refuse\n";
                return 2;
            }
            refused.push_back(role);
        } else if (flag == "--join-reject") {
            // The text is held in a variable because it may be needed twice: once for Split and,
            // if there is no code, once more as the plain count. Without a code rejectCode keeps
            // its default.
            std::string text = value();
            if (Split(text, ':', a, b)) {
                mcs.rejectCount = static_cast<int>(Number(a));
                mcs.rejectCode = Number(b);
            } else {
                mcs.rejectCount = static_cast<int>(Number(text));
            }
        } else if (flag == "--join-echo") {
            mcs.echoOverride = Number(value());
        } else if (flag == "--conference-text") {
            mcs.conferenceAsText = true;
        } else if (flag == "--server-version") {
            mcs.serverVersion = Number(value());
        } else if (flag == "--ignore") {
            // Rules are collected in flag order and handed to the script in that order after the
            // host has started.
            rules.push_back({static_cast<uint8_t>(Number(value())), {sim::PduRule::kIgnore, 0, {}, -1}});
        } else if (flag == "--close-on") {
            rules.push_back({static_cast<uint8_t>(Number(value())), {sim::PduRule::kClose, 0, {}, -1}});
        } else if (flag == "--delay" && Split(value(), ':', a, b)) {
            rules.push_back({static_cast<uint8_t>(Number(a)), {sim::PduRule::kAnswer, Number(b), {}, -1}});
        } else if (flag == "--sdp") {
            std::string form = value();
            mcs.sdpForm = form == "noice" ? sim::SdpForm::kNoIce : form == "lf" ? sim::SdpForm::kLfOnly : sim::SdpForm::kNormal;
        } else if (flag == "--crc-off") {
            mcs.crcEnable = 0;
        } else if (flag == "--server-type") {
            gateway.serverType = static_cast<int>(Number(value()));
        } else if (flag == "--gateway-refuse") {
            gateway.refuseCount = static_cast<int>(Number(value()));
        } else if (flag == "--dmz" && Split(value(), '=', a, b)) {
            gateway.dmzTargets[a] = b;
        } else if (flag == "--push-leave" && Split(value(), '@', a, b)) {
            leaves.push_back({Number(a), Number(b)});
        } else if (flag == "--scenario") {
            std::vector<std::string> more;
            // A copy is needed for the message below, and reading the value first moves i onto the
            // path, which the insertion relies on.
            const std::string path = value();
            if (!ReadScenario(path, more)) {
                std::cerr << "cannot read " << path << "\n";
                return 2;
            }
            // The file's flags go right behind the path, so they are read next, before the rest of
            // the command line. In "--scenario f --port 0" the port given after the file therefore
            // wins over one in it. The insertion may move the vector's storage, so flag must not
            // be used after this line.
            args.insert(args.begin() + static_cast<long>(i) + 1, more.begin(), more.end());
        } else if (flag == "--udp-port") {
            options.udpPort = static_cast<uint16_t>(Number(value()));
        } else if (flag == "--media-udp-port") {
            options.mediaUdpPort = static_cast<uint16_t>(Number(value()));
        } else if (flag == "--push-212") {
            downlinks.push_back(Number(value()));
        } else if (flag == "--push-voip" && Split(value(), '@', a, b)) {
            std::string count, flags;
            // The time was cut off at '@' first, which leaves the count with its optional flags:
            // "3:0x100@2000" gives "3:0x100" and 2000, then 3 packets with flags 256. Without a
            // colon the flags stay 0.
            VoipPush push{0, 0, Number(b)};
            if (Split(a, ':', count, flags)) {
                push.packets = Number(count);
                push.flags = static_cast<uint16_t>(Number(flags));
            } else {
                push.packets = Number(a);
            }
            voips.push_back(push);
        } else if (flag == "--stun-requests") {
            stunRequests = true;
        } else if (flag == "--data-close" || flag == "--data-reset" || flag == "--data-silent") {
            // The three faults share one set of fields, so only one of them can be in force: the
            // last flag given decides the kind and the count.
            data.drop = flag == "--data-close"   ? sim::DataSettings::kClose
                        : flag == "--data-reset" ? sim::DataSettings::kReset
                                                 : sim::DataSettings::kSilent;
            std::string text = value();
            if (Split(text, ':', a, b)) {
                data.dropAfter = static_cast<int>(Number(a));
                data.dropApps = Number(b);
            } else {
                data.dropAfter = static_cast<int>(Number(text));
            }
        } else if (flag == "--stun-stop") {
            data.stunStopFrom = static_cast<int>(Number(value()));
        } else if (flag == "--stun-delay") {
            data.stunDelayMs = Number(value());
        } else if (flag == "--bind-refuse") {
            data.bindResult = Number(value());
        } else if (flag == "--bind-215") {
            data.answer215 = true;
            data.bindFlags = Number(value());
        } else if (flag == "--bind-key-lengths" && Split(value(), ':', a, b)) {
            // Turns on the 215 answer by itself, so --bind-215 is needed only to set flags as
            // well. Just the lengths matter here: "16:12" makes a key of 16 times 'n' and an IV of
            // 12 times 'i'.
            data.answer215 = true;
            data.newKey = std::string(Number(a), 'n');
            data.newIv = std::string(Number(b), 'i');
        } else if (flag == "--bad-trailer") {
            data.badTrailerOn = static_cast<int>(Number(value()));
        } else if (flag == "--trailer-without-keys") {
            data.trailerWithoutKeys = true;
        } else if (flag == "--udp-unreachable") {
            data.udpUnreachableApps = Number(value());
        } else if (flag == "--rebind-unanswered") {
            data.rebindUnanswered = true;
        } else if (flag == "--run-seconds") {
            runSeconds = static_cast<int>(Number(value()));
        } else {
            std::cerr << "unknown or malformed flag: " << flag << "\n" << kUsage;
            return 2;
        }
    }

    // The host takes its addresses, ports and certificates from options, so it is built only after
    // all flags have been read.
    sim::SocketHost host(conference, options);
    if (host.Start() != 0) {
        std::cerr << "cannot listen on the role addresses\n";
        return 1;
    }
    // The body names port 443 whatever port the host listens on, because the client's 443 is
    // mapped to the real port by the setting printed below.
    const std::string mcsBody = sim::McsBody(options.addresses.mcs, 443, 1);
    for (PendingAnswer& p : answers) {
        if (p.mcsBody) p.answer.body = mcsBody;
        conference.script.QueueMcc(p.answer);
    }
    if (fallback.mcsBody) fallback.answer.body = mcsBody;
    conference.script.SetDefaultMcc(fallback.answer);
    // A port given as 0 is chosen at the start, so the actual numbers are known only now. They
    // must be stored before SetMcs passes the settings on, or join and SDP answers would not name
    // the open ports.
    mcs.udpPort = host.UdpPort();
    mcs.mediaUdpPort = host.MediaUdpPort();
    conference.script.SetMcs(mcs);
    data.stunRequests = stunRequests;
    conference.script.SetData(data);
    // Data pushes reach the data connections open when they are due.
    std::vector<std::pair<int64_t, std::string>> dataPushes;
    for (int64_t ms : downlinks) {
        sim::DownLinkReport report;
        report.type = sim::pdu::kDownLink212;
        dataPushes.push_back({ms, sim::Encode(report)});
    }
    for (const VoipPush& v : voips) {
        std::vector<std::string> packets;
        // The packets are numbered from 0, so a receiver can tell which one it got and whether one
        // is absent.
        for (uint32_t n = 0; n < v.packets; ++n) packets.push_back("voip packet " + std::to_string(n));
        dataPushes.push_back({v.ms, sim::EncodeVoipCombined(1, v.flags, packets)});
    }
    conference.script.SetGateway(gateway);
    for (auto& [type, rule] : rules) conference.script.SetRule(type, rule);
    // Roles are shut one by one after Start, which takes no list of refused roles.
    for (sim::Role role : refused) host.SetListening(role, false);
    // Uses the session held in the MCS settings. The delay is left to the host, unlike the data
    // pushes, which the loop below times itself.
    for (auto [code, ms] : leaves) host.Push(sim::Encode(sim::LeaveAnswer{code, mcs.session, 0, {}}), ms);
    // Written before the first line is printed, so that a reader of that line finds the file
    // already there.
    if (!host.WriteCaFile(caFile)) {
        std::cerr << "cannot write " << caFile << "\n";
        return 1;
    }
    // The line ends with std::endl because output to a pipe is buffered: without the flush, a
    // waiting test would not see the port.
    std::cout << "torvel-sim port=" << host.Port() << " ca=" << caFile << " TORVEL_VQ_PORT_MAP=443=" << host.Port()
              << " udp=" << host.UdpPort() << " media-udp=" << host.MediaUdpPort() << std::endl;

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // A reader that stops reading the record must not stop the conference.
    std::signal(SIGPIPE, SIG_IGN);
    // Index of the next event to print. It only grows, which gives each event one line as long as
    // the record itself is only added to.
    size_t printed = 0;
    // Staged times are on the library's clock, as the host's own delays are.
    const int64_t startedMs = dorn::NowMillis();
    // A limit of 0 seconds means no limit. The product is formed in 64 bits, since a large number
    // of seconds times 1000 would not fit an int.
    while (!g_stop && (runSeconds == 0 || dorn::NowMillis() - startedMs < int64_t{runSeconds} * 1000)) {
        const int64_t elapsed = dorn::NowMillis() - startedMs;
        // The predicate sends a push as well as testing it: one that is due goes out and is then
        // erased, so it is sent once. With --push-212 2000 the entry stays until elapsed reaches
        // 2000, and goes out on the first pass after that.
        std::erase_if(dataPushes, [&](const std::pair<int64_t, std::string>& p) {
            if (p.first > elapsed) return false;
            host.PushData(p.second);
            return true;
        });
        // The stop flag, the run time and due pushes are looked at only between waits, so the wait
        // must also end when nothing is recorded. A push can therefore go out somewhat later than
        // its staged time.
        conference.record.WaitUntil([&](const std::vector<sim::Event>& e) { return e.size() > printed; }, 100);
        std::vector<sim::Event> events = conference.record.Events();
        // Each event is flushed as it is printed, so a reader can follow the record while the
        // conference is running.
        for (; printed < events.size(); ++printed) std::cout << sim::FormatEvent(events[printed], true) << std::endl;
    }
    host.Stop();
    return 0;
}
