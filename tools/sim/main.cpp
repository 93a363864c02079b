// torvel-sim: the simulated conference on loopback sockets, shaped by flags, printing its
// record as it grows. The first line names the port and the CA file, so that a test or
// the demo can map the client's port 443 (TORVEL_VQ_PORT_MAP) and trust the CA
// (TORVEL_CA_FILE).

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "sim/pdus.h"
#include "sim/record.h"
#include "sim/socket_host.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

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
    "  --run-seconds N           stop after N seconds (default: until SIGINT/SIGTERM)\n";

bool Split(const std::string& aText, char aSep, std::string& aLeft, std::string& aRight)
{
    size_t p = aText.find(aSep);
    if (p == std::string::npos) return false;
    aLeft = aText.substr(0, p);
    aRight = aText.substr(p + 1);
    return true;
}

bool RoleOf(const std::string& aName, sim::Role& aRole)
{
    for (sim::Role r : {sim::Role::kMcc, sim::Role::kMccB, sim::Role::kMcs, sim::Role::kGateway})
        if (aName == sim::RoleName(r)) {
            aRole = r;
            return true;
        }
    return false;
}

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
    unsigned long value = std::strtoul(aText.c_str(), &end, 0);
    if (aText.empty() || *end) {
        std::cerr << "not a number: " << aText << "\n";
        std::exit(2);
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv)
{
    sim::Conference conference;
    sim::SocketHostOptions options;
    std::string caFile = "/tmp/torvel-sim-ca.pem";
    struct PendingAnswer {
        sim::MccAnswer answer;
        bool mcsBody;
    };
    std::vector<PendingAnswer> answers;
    PendingAnswer fallback{{sim::MccAnswer::kAnswer, 200, "", 0}, true};
    int64_t mccDelay = 0;
    std::vector<sim::Role> refused;
    sim::McsSettings mcs;
    sim::GatewaySettings gateway;
    std::vector<std::pair<uint8_t, sim::PduRule>> rules;
    std::vector<std::pair<uint32_t, int64_t>> leaves;
    int runSeconds = 0;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << flag << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return args[++i];
        };
        auto answerOf = [&](const std::string& aText) {
            std::string status, body;
            PendingAnswer a{{sim::MccAnswer::kAnswer, 0, "", mccDelay}, false};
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
            answers.push_back({{flag == "--mcc-silent" ? sim::MccAnswer::kSilent : sim::MccAnswer::kCloseEarly, 0, "",
                                mccDelay},
                               false});
        } else if (flag == "--mcc-delay") {
            mccDelay = Number(value());
        } else if (flag == "--mcc-full-from" && Split(value(), ':', a, b)) {
            conference.script.SetMccFullFrom(static_cast<int>(Number(a)), static_cast<int>(Number(b)));
        } else if (flag == "--cert" && Split(value(), ':', a, b)) {
            sim::Role role;
            sim::CertVariant variant;
            if (!RoleOf(a, role) || !VariantOf(b, variant)) {
                std::cerr << "bad --cert\n";
                return 2;
            }
            options.certificates[role] = variant;
        } else if (flag == "--refuse") {
            sim::Role role;
            if (!RoleOf(value(), role)) {
                std::cerr << "bad --refuse\n";
                return 2;
            }
            refused.push_back(role);
        } else if (flag == "--join-reject") {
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
        } else if (flag == "--run-seconds") {
            runSeconds = static_cast<int>(Number(value()));
        } else {
            std::cerr << "unknown or malformed flag: " << flag << "\n" << kUsage;
            return 2;
        }
    }

    sim::SocketHost host(conference, options);
    if (host.Start() != 0) {
        std::cerr << "cannot listen on the role addresses\n";
        return 1;
    }
    const std::string mcsBody = sim::McsBody(options.addresses.mcs, 443, 1);
    for (PendingAnswer& p : answers) {
        if (p.mcsBody) p.answer.body = mcsBody;
        conference.script.QueueMcc(p.answer);
    }
    if (fallback.mcsBody) fallback.answer.body = mcsBody;
    conference.script.SetDefaultMcc(fallback.answer);
    conference.script.SetMcs(mcs);
    conference.script.SetGateway(gateway);
    for (auto& [type, rule] : rules) conference.script.SetRule(type, rule);
    for (sim::Role role : refused) host.SetListening(role, false);
    for (auto [code, ms] : leaves) host.Push(sim::Encode(sim::LeaveAnswer{code, mcs.session, 0, {}}), ms);
    if (!host.WriteCaFile(caFile)) {
        std::cerr << "cannot write " << caFile << "\n";
        return 1;
    }
    std::cout << "torvel-sim port=" << host.Port() << " ca=" << caFile << " TORVEL_VQ_PORT_MAP=443=" << host.Port()
              << std::endl;

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // A reader that stops reading the record must not stop the conference.
    std::signal(SIGPIPE, SIG_IGN);
    size_t printed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds);
    while (!g_stop && (runSeconds == 0 || std::chrono::steady_clock::now() < until)) {
        conference.record.WaitUntil([&](const std::vector<sim::Event>& e) { return e.size() > printed; }, 100);
        std::vector<sim::Event> events = conference.record.Events();
        for (; printed < events.size(); ++printed) std::cout << sim::FormatEvent(events[printed], true) << std::endl;
    }
    host.Stop();
    return 0;
}
