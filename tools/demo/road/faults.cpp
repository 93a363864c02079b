/*
 * Holds the table of faults the demo can stage, finds one by name and prints them all as a list.
 * An entry ties together the texts for the list, a function that changes a Staging, and the
 * Outcome that OutcomeReached later compares with the callbacks heard. The staging functions
 * capture nothing and write only to the Staging passed in, so the table itself stays constant.
 * Several of them append to lists, so running one twice on the same Staging adds its entries
 * twice.
 */
#include "road/faults.h"

#include <torvel/session_codes.h>

#include <cstdio>

#include "sim/pdus.h"

namespace demo {

namespace {

using O = Outcome;

// Sets the mode alone and leaves the rest of the answer at its defaults. A row queues the result
// in s.mcc; mcc-close-early queues just one, as its reconnect is expected to join.
sim::MccAnswer Mode(sim::MccAnswer::Mode aMode)
{
    sim::MccAnswer a;
    a.mode = aMode;
    return a;
}

// Builds a rule from its action alone. It takes effect for a PDU kind only when paired with that
// kind in s.rules, as sdp-ignored does with the SDP offer.
sim::PduRule Rule(sim::PduRule::Action aAction)
{
    sim::PduRule r;
    r.action = aAction;
    return r;
}


// A row's Outcome names the report to find and what must follow it. An empty reason accepts any
// reason, while 0u asks for exactly 0. In join-reject-5 the first OnSessionJoin 65002 with reason
// 65018 is the report, and kGivesUp is met by a later OnSessionJoin 65006. In mcc-silent the 65006
// is the report and the give-up at once. With kNone there is no report to find, and a leave or a
// failed join means the outcome was missed.
const std::vector<Fault> kFaults = {
    // The MCC.
    {"mcc-silent", "the MCC reads the request and never answers",
     "after 120 s without an MCC answer the session gives up: OnSessionJoin 65006",
     [](Staging& s) { s.mcc.push_back(Mode(sim::MccAnswer::kSilent)); }, {O::kJoin, MM_SESSION_RESULT_GIVE_UP, {}, O::kGivesUp}},
    {"mcc-refused", "the MCC does not listen",
     "OnSessionJoin 65002 with the connect result, then the reconnect schedule (2 s, 20-39 s, ...)",
     [](Staging& s) { s.refused.push_back(sim::Role::kMcc); }, {O::kJoin, MM_SESSION_RESULT_FAILED, {}, O::kReconnects}},
    {"mcc-close-early", "the MCC closes the connection after the first request",
     "OnSessionJoin 65002, then a reconnect that joins",
     [](Staging& s) { s.mcc.push_back(Mode(sim::MccAnswer::kCloseEarly)); }, {O::kJoin, MM_SESSION_RESULT_FAILED, {}, O::kRecovers}},
    // A refused certificate waits for the host's decision (option 42): no reconnect.
    {"mcc-cert-expired", "the MCC shows an expired certificate",
     "verification fails: the session hands the certificate to the host (OnSecurityCertification), reports "
     "OnSessionJoin 65028 with reason 12037 and waits for the host's decision without reconnecting",
     [](Staging& s) { s.host.certificates[sim::Role::kMcc] = sim::CertVariant::kExpired; },
     {O::kJoin, MM_SESSION_RESULT_CERT_REFUSED, 12037u, O::kStays}},
    {"mcc-cert-wrong-name", "the MCC shows a certificate for another address",
     "verification fails: the certificate goes to the host, OnSessionJoin 65028 with reason 12038, no reconnect",
     [](Staging& s) { s.host.certificates[sim::Role::kMcc] = sim::CertVariant::kWrongName; },
     {O::kJoin, MM_SESSION_RESULT_CERT_REFUSED, 12038u, O::kStays}},
    {"mcc-cert-unknown-issuer", "the MCC shows a certificate of a CA nobody trusts",
     "verification fails: the certificate goes to the host, OnSessionJoin 65028 with reason 12045, no reconnect",
     [](Staging& s) { s.host.certificates[sim::Role::kMcc] = sim::CertVariant::kUnknownIssuer; },
     {O::kJoin, MM_SESSION_RESULT_CERT_REFUSED, 12045u, O::kStays}},
    {"mcc-redirect", "the first MCC answer is 600 naming MCC B",
     "the session saves the redirect, asks MCC B and joins",
     [](Staging& s) { s.redirectFirst = true; }, {O::kNone, 0, {}, O::kContinues}},
    // Capacity full is a report of server type 1 only; elsewhere 625 is a failed MCC answer.
    {"mcc-full", "from the first request on the MCC answers 625 (capacity full)",
     "a failed MCC answer: OnSessionJoin 65002 with reason 625, then the reconnect schedule",
     [](Staging& s) { s.mccFullFrom = std::make_pair(1, 625); }, {O::kJoin, MM_SESSION_RESULT_FAILED, 625, O::kReconnects}},
    {"mcc-full-type1", "server type 1; from the first request on the MCC answers 625 (capacity full)",
     "65002 with reason 625 and a reconnect twice, then OnSessionJoin 65024 with reason 65024 and no reconnect",
     [](Staging& s) {
         // The pair is the first request affected and the code to answer. Starting at 1 leaves no
         // good answer for a reconnect to reach, so the count of failures can build up to the
         // final report.
         s.mccFullFrom = std::make_pair(1, 625);
         // The server type alone sets this row apart from mcc-full. ReportIndex passes over the
         // two 65002 reports because it looks for 65024 with reason 65024, and kStays then forbids
         // only an MCC request after that point, not the two reconnects before it.
         s.serverType = 1;
     },
     {O::kJoin, MM_SESSION_RESULT_CAPACITY_FULL_625, MM_SESSION_RESULT_CAPACITY_FULL_625, O::kStays}},
    // The MCS command side.
    {"join-reject", "the first join request is rejected with 65018",
     "OnSessionJoin 65002 with reason 65018; the next MCC request leaves the location out and the session joins",
     [](Staging& s) { s.mcs.rejectCount = 1; s.mcs.rejectCode = MM_SESSION_REASON_JOIN_REJECTED; },
     {O::kJoin, MM_SESSION_RESULT_FAILED, MM_SESSION_REASON_JOIN_REJECTED, O::kRecovers}},
    {"join-reject-5", "every join request is rejected with 65018",
     "the fifth rejected join gives up: OnSessionJoin 65006",
     [](Staging& s) { s.mcs.rejectCount = 1000; s.mcs.rejectCode = MM_SESSION_REASON_JOIN_REJECTED; },
     {O::kJoin, MM_SESSION_RESULT_FAILED, MM_SESSION_REASON_JOIN_REJECTED, O::kGivesUp}},
    {"join-ignored", "join requests are never answered",
     "the 120 s response timer expires (65100) and the session reconnects",
     [](Staging& s) {
         // Both kinds of join request get the rule, so the response timer runs out whichever of
         // them a session sends.
         s.rules.push_back({sim::pdu::kJoin206, Rule(sim::PduRule::kIgnore)});
         s.rules.push_back({sim::pdu::kJoin49, Rule(sim::PduRule::kIgnore)});
     },
     {O::kJoin, MM_SESSION_RESULT_FAILED, MM_SESSION_REASON_RESPONSE_TIMEOUT, O::kReconnects}},
    {"join-unknown-echo", "the join answer carries an echo no request had",
     "the answer is dropped; the response timer (65100) then reconnects",
     [](Staging& s) { s.mcs.echoOverride = 0x7777; }, {O::kJoin, MM_SESSION_RESULT_FAILED, MM_SESSION_REASON_RESPONSE_TIMEOUT, O::kReconnects}},
    // Only a bind success stops the response timer that the join request started.
    {"sdp-ignored", "SDP offers are never answered",
     "no OnSDPAnswer and no data transports; 120 s after the join request the response timer expires: OnSessionJoin "
     "65002 with reason 65100 (the data transports never connected), then the session reconnects",
     [](Staging& s) { s.rules.push_back({sim::pdu::kSdpOffer, Rule(sim::PduRule::kIgnore)}); },
     {O::kJoin, MM_SESSION_RESULT_FAILED, MM_SESSION_REASON_RESPONSE_TIMEOUT, O::kReconnects}},
    {"sdp-no-ice", "the SDP answer has no ICE lines",
     "the ICE picking fails (0x46004103): the session leaves silently, OnSessionLeave 65002 with reason 0, then reconnects",
     [](Staging& s) { s.mcs.sdpForm = sim::SdpForm::kNoIce; }, {O::kLeave, MM_SESSION_RESULT_FAILED, 0u, O::kReconnects}},
    {"sdp-lf", "the SDP answer ends its lines with LF only",
     "no CR LF ends the ICE lines, so the ICE picking fails: OnSessionLeave 65002 with reason 0, then reconnects",
     [](Staging& s) { s.mcs.sdpForm = sim::SdpForm::kLfOnly; }, {O::kLeave, MM_SESSION_RESULT_FAILED, 0u, O::kReconnects}},
    {"server-leave-3", "the server ends the session with leave code 3 once joined",
     "OnSessionLeave 65002 with reason 3, then a reconnect that joins",
     [](Staging& s) { s.serverLeaves.push_back({MM_SESSION_REASON_SERVER_LEAVE, 200}); },
     {O::kLeave, MM_SESSION_RESULT_FAILED, MM_SESSION_REASON_SERVER_LEAVE, O::kRecovers}},
    {"server-leave", "the server ends the session with leave code 7 once joined", "OnSessionLeave 7, no reconnect",
     [](Staging& s) { s.serverLeaves.push_back({7, 200}); }, {O::kLeave, 7, {}, O::kStays}},
    {"command-drop", "the command connection is dropped once every session is bound",
     "OnSessionLeave 65002 with the loss reason, then a reconnect that joins",
     [](Staging& s) { s.dropCommand = true; }, {O::kLeave, MM_SESSION_RESULT_FAILED, {}, O::kRecovers}},
    {"gateway-refuse", "the SSL gateway refuses its first 2 connections",
     "the sessions through the gateway report the failed connect and join on a later attempt",
     [](Staging& s) {
         // The count has to be finite: kRecovers needs an OnSessionJoin 0 after the first report
         // with reason 0x46064011, so a later attempt must get through.
         s.gateway.refuseCount = 2;
         // Puts sessions on the path that meets the refusals; a direct connection would never draw
         // the expected reason.
         s.throughGateway = true;
     },
     // 0x46064011: the gateway ended the connection before any answer.
     {O::kJoin, MM_SESSION_RESULT_FAILED, 0x46064011u, O::kRecovers}},
    // The MCS data side.
    {"data-close", "every data connection is closed on its 3rd unit",
     "type 16: OnSessionLeave 65002 with the loss reason, then the session reconnects; a media path is "
     "reconnected by its own STUN watch (OnNotifyDataTransptReconnect) and its session stays joined",
     [](Staging& s) { s.data.drop = sim::DataSettings::kClose; s.data.dropAfter = 3; },
     {O::kLeave, MM_SESSION_RESULT_FAILED, {}, O::kReconnects}},
    {"data-reset", "every data connection is reset on its 3rd unit",
     "type 16: OnSessionLeave 65002 with the loss reason, then the session reconnects; a media path is "
     "reconnected by its own STUN watch (OnNotifyDataTransptReconnect) and its session stays joined",
     [](Staging& s) { s.data.drop = sim::DataSettings::kReset; s.data.dropAfter = 3; },
     {O::kLeave, MM_SESSION_RESULT_FAILED, {}, O::kReconnects}},
    // A bound UDP path is given up after 15 s without a packet; the silence starts after
    // the binding, which a stream path would survive by reconnecting.
    {"data-silent", "media sessions ask for UDP; from the 2nd media packet on, no data connection is answered",
     "the bound UDP path hears nothing for 15 s and is given up: OnSessionLeave 65002 with reason 65101, then the "
     "session reconnects (the third such loss reports 65102 and moves the data to TCP)",
     [](Staging& s) {
         // The 15 s limit belongs to a bound UDP path, so the outcome depends on the media not
         // choosing a stream.
         s.mediaOverUdp = true;
         s.data.drop = sim::DataSettings::kSilent;
         s.data.dropAfter = 2;
         // Makes dropAfter count media packets: the 1st passes and the silence begins with the
         // 2nd, by which time the path is bound. Silence during the binding would fail the
         // connector instead, as in stun-stop, with another reason.
         s.data.dropCountsMedia = true;
     },
     {O::kLeave, MM_SESSION_RESULT_FAILED, MM_SESSION_REASON_UDP_KEEPALIVE_FAILED, O::kReconnects}},
    // Every check of every candidate goes unanswered: the connector fails as a whole.
    {"stun-stop", "no STUN request of a media connection is answered",
     "the binding never finishes: the checks are resent until each candidate gives up (25.7 s on UDP), the data "
     "connection fails with 0x46004001: OnSessionLeave 65002 with reason 0x46004001, then the reconnect schedule",
     [](Staging& s) { s.data.stunStopFrom = 1; },
     {O::kLeave, MM_SESSION_RESULT_FAILED, 0x46004001u, O::kReconnects}},
    {"stun-delay", "every STUN answer comes 1100 ms late",
     "more than 30 STUN requests in 30 s, reported in PDU 70 on the command transport",
     [](Staging& s) { s.data.stunDelayMs = 1100; }, {O::kNone, 0, {}, O::kContinues}},
    {"bind-refuse", "every bind is answered with result 1",
     "a type-16 session leaves silently: OnSessionLeave 65002 with reason 0, then reconnects (a media path binds "
     "by STUN, which this leaves alone)",
     [](Staging& s) { s.data.bindResult = 1; }, {O::kLeave, MM_SESSION_RESULT_FAILED, 0u, O::kReconnects}},
    {"bind-key-lengths", "the 215 key record holds a 5-byte key and a 3-byte IV",
     "type 16 keeps the key record as read and hands no key to its data connection (its data has no trailers); "
     "a media path binds by STUN and never sees the record: the road runs through",
     [](Staging& s) { s.data.answer215 = true; s.data.newKey = std::string(5, 'n'); s.data.newIv = std::string(3, 'i'); },
     {O::kNone, 0, {}, O::kContinues}},
    // A media bind answered in the new form carries its key record only on a rebuild.
    {"rebind-key-lengths", "media sessions ask for TCP; once its data is sent the host asks to rebuild the first data transport; the rebuild's "
     "bind is answered with PDU 215 whose key record holds a 5-byte key and a 3-byte IV",
     "the rebuild succeeds (OnRebuildResult 0) and the new connection refuses the record's key and IV by their "
     "lengths (\"strNewKey refused\" is logged); the session runs its road to the end",
     [](Staging& s) {
         // The key record reaches a media connection only in the answer to a rebuild's bind, so
         // without the host's request the lengths below would never be tested.
         s.hostRebuild = true;
         s.mediaOverTcp = true;
         // Count first, then the fill character: five bytes of key here and three of IV below. The
         // lengths are what matters, not the contents.
         s.data.newKey = std::string(5, 'n');
         s.data.newIv = std::string(3, 'i');
     },
     {O::kRebuild, 0, {}, O::kContinues, "strNewKey refused"}},
    {"bad-trailer", "the 2nd media packet on a connection has a trailer that does not check",
     "\"verify CRC cipher failed!\" is logged and that packet is dropped; the session runs its road to the end",
     [](Staging& s) { s.data.badTrailerOn = 2; }, {O::kNone, 0, {}, O::kContinues, "verify CRC cipher failed!"}},
    {"trailer-without-keys", "media packets carry trailers also where no CRC keys were negotiated",
     "the packets are handed on with the 16 bytes still attached",
     [](Staging& s) { s.data.trailerWithoutKeys = true; }, {O::kNone, 0, {}, O::kContinues}},
    // The automatic connection mode tries UDP first; a session asking for UDP only has no
    // other candidate and fails its connector as under stun-stop.
    {"udp-unreachable", "UDP of the first app type of each media session is never answered",
     "the automatic choice connects that data transport over a stream instead (the host hears no UDP kind) and the "
     "road runs through",
     [](Staging& s) { s.data.udpUnreachableApps = 0x2 | 0x8 | 0x20; },
     {O::kNone, 0, {}, O::kContinues, nullptr, true}},
    // The old connection stays in use until a rebuild swaps it out: the session stays.
    {"rebind-unanswered", "media sessions ask for TCP; once its data is sent the host asks to rebuild the first "
     "data transport, and the rebuild's bind gets no answer",
     "the rebuild fails after 15 s on a stream (1000 sends 200 ms apart on UDP): OnRebuildResult 0x46004001, and "
     "the session runs its road to the end on its old connection",
     [](Staging& s) {
         s.data.rebindUnanswered = true;
         // Without this request there is no second bind to leave unanswered, and no
         // OnRebuildResult to match.
         s.hostRebuild = true;
         // Keeps the wait short: a stream gives up after 15 s, while 1000 sends 200 ms apart on
         // UDP would take 200 s.
         s.mediaOverTcp = true;
     },
     // The engine's line after its first bind: a refused request never gets that far.
     {O::kRebuild, 0x46004001u, {}, O::kContinues, "istcp=1"}},
};

}  // namespace

// The table is built during static initialization, so call this and FindFault only once main has
// started; an initializer in another source file could run before the table is filled.
const std::vector<Fault>& Faults() { return kFaults; }

// Compares the whole name, case included, so "mcc" finds nothing although many names begin with
// it. The result is null for an unknown name and otherwise points into the constant table, so the
// caller must check it but never frees it. Names must be unique, since a second row of the same
// name could not be reached.
const Fault* FindFault(const std::string& aName)
{
    for (const Fault& f : kFaults)
        if (aName == f.name) return &f;
    return nullptr;
}

std::string FaultList()
{
    std::string out;
    // The fixed parts take 55 characters for a name of up to 24, and the closing zero one more,
    // which leaves 456 for the two texts of a row together. snprintf cuts off what goes beyond,
    // the last newline included, so keep new rows within that.
    char line[512];
    for (const Fault& f : kFaults) {
        // Two lines per fault: the name padded to 24 columns and what is staged, then an empty
        // string padded to the same width so that the arrow lines up under the text. A longer name
        // is not cut but pushes its text to the right.
        std::snprintf(line, sizeof line, "%-24s %s\n%-24s -> %s\n", f.name, f.staged, "", f.expected);
        out += line;
    }
    return out;
}

}  // namespace demo
