/*
 * Turns the numeric codes a session reports into text for people to read. The status, join and
 * reason texts look their code up in constant tables through Find, and Joined then puts the number
 * in front of the meaning. A code without a meaning still shows its number, so nothing reported is
 * lost. The functions share only constant tables and can be called in any order.
 */
#include "road/codes.h"

#include <torvel/session_codes.h>

#include <cstdio>

namespace demo {

namespace {

struct Named {
    uint32_t code;
    const char* meaning;
};

const Named kStatuses[] = {
    {MM_SESSION_STATUS_MCC_REQUESTED, "MCC request issued"},
    {MM_SESSION_STATUS_MCC_CONNECTED, "MCC channel connected, wake-up sent"},
    {MM_SESSION_STATUS_MCS_KNOWN, "MCC answer accepted, MCS address known"},
    {MM_SESSION_STATUS_MCS_ALREADY_CONNECTED, "MCC answer accepted, command transport already up"},
    {MM_SESSION_STATUS_JOIN_SENT, "join request sent"},
    {MM_SESSION_STATUS_BIND_SENT, "bind requests sent"},
    {MM_SESSION_STATUS_DATA_BOUND, "all data transports bound"},
    {MM_SESSION_STATUS_SVC_DATA_UNDECODABLE, "service data failed to decode"},
};

const Named kJoinResults[] = {
    {MM_SESSION_RESULT_OK, "joined"},
    {MM_SESSION_RESULT_FAILED, "not set up"},
    {MM_SESSION_RESULT_GIVE_UP, "gave up"},
    {MM_SESSION_RESULT_CAPACITY_FULL_625, "capacity full (625)"},
    {MM_SESSION_RESULT_CAPACITY_FULL_626, "capacity full (626)"},
    {MM_SESSION_RESULT_CAPACITY_FULL_627, "capacity full (627)"},
    {MM_SESSION_RESULT_CAPACITY_FULL_628, "capacity full (628)"},
    {MM_SESSION_RESULT_CERT_REFUSED, "server certificate refused"},
};

// The number format does not come from the row: ReasonText picks hex or decimal from the value
// itself.
const Named kReasons[] = {
    {0, "none"},
    {MM_SESSION_REASON_SERVER_LEAVE, "server leave code 3"},
    {MM_SESSION_RESULT_FAILED, "not set up"},
    {MM_SESSION_RESULT_GIVE_UP, "gave up"},
    {MM_SESSION_REASON_MCC_ANSWER_UNUSABLE, "MCC answer unusable"},
    {MM_SESSION_REASON_USER_REJECTED, "user rejected by the server"},
    {MM_SESSION_REASON_JOIN_REJECTED, "join rejected, next MCC request without location"},
    {MM_SESSION_REASON_RESPONSE_TIMEOUT, "response timer expired"},
    {MM_SESSION_REASON_UDP_KEEPALIVE_FAILED, "UDP keep-alive failed"},
    {MM_SESSION_REASON_DATA_LOST_FORCE_TCP, "data transport lost, next one over TCP"},
    {0x46004001, "failed"},
    {0x46004006, "invalid argument"},
    {0x46064011, "refused by the SSL gateway"},
    {0x46064015, "TLS required"},
    // Certificate verification results.
    {12037, "certificate expired or not yet valid"},
    {12038, "certificate name mismatch"},
    {12045, "certificate issuer untrusted"},
    {12057, "certificate revocation unknown"},
    {12169, "certificate invalid"},
    {12170, "certificate revoked"},
};

// Scans in table order, so the first row wins if a code is listed twice. N is deduced from the
// array, so rows can be added without keeping a count.
template <size_t N>
const char* Find(const Named (&aTable)[N], uint32_t aCode)
{
    for (const Named& n : aTable)
        if (n.code == aCode) return n.meaning;
    return nullptr;
}

std::string Joined(uint32_t aCode, const char* aMeaning, bool aHex = false)
{
    // The longest text is ten characters, as in 4294967295 or 0x46064011, plus the closing zero.
    char number[16];
    std::snprintf(number, sizeof number, aHex ? "0x%08x" : "%u", aCode);
    return aMeaning ? std::string(number) + " " + aMeaning : std::string(number);
}

}  // namespace

std::string StatusText(uint32_t code) { return Joined(code, Find(kStatuses, code)); }

std::string JoinResultText(uint32_t result) { return Joined(result, Find(kJoinResults, result)); }

// No table here, because any value but 65002 is the server's own: 7 gives "7 server leave code".
std::string LeaveResultText(uint32_t result)
{
    if (result == MM_SESSION_RESULT_FAILED) return Joined(result, "session lost or left silently");
    return Joined(result, "server leave code");
}

std::string ReasonText(uint32_t reason)
{
    const char* meaning = Find(kReasons, reason);
    // The upper 16 bits tell library codes apart. 0x46004103 masks to 0x46000000 and, having no
    // row, becomes "0x46004103 transport result"; 12037 has zero upper bits and stays decimal.
    const bool libraryCode = (reason & 0xffff0000u) == 0x46000000u || (reason & 0xffff0000u) == 0x46060000u;
    if (libraryCode) return Joined(reason, meaning ? meaning : "transport result", true);
    return Joined(reason, meaning);
}

std::string TransportTypeText(uint8_t type)
{
    switch (type) {
    case 0: return "0 UDP";
    case 1: return "1 TCP";
    case 2: return "2 other stream";
    // The TLS kinds, direct, through an HTTP proxy or through the SSL gateway.
    case 3: return "3 TLS";
    // to_string widens the byte to an int, so 9 prints as the digit and not as a control
    // character.
    default: return std::to_string(type);
    }
}

}  // namespace demo
