/*
 * Judges the text preamble that opens a gateway connection and settles whether the connection is
 * accepted. Feed gathers bytes in m_buffer until the empty line arrives, a bare LF shows up or
 * kMaxPreamble is exceeded, then hands the text to Check. Check runs CheckPreamble under the
 * current settings, notes the outcome in the conference and fixes m_state. After that Feed parses
 * nothing more: it returns the settled state and, if accepted, adds later bytes to m_rest.
 * CheckPreamble keeps no state and walks the lines in one fixed order.
 */
#include "sim/engine.h"

namespace sim {

namespace {

constexpr const char* kHead[] = {"GET /", "HTTP/1.1", "Expires: Mon, 18 May 1974 00:00:00 GMT", "Pragma: no-cache",
                                 "Accept: application/qimvo-ssl-gateway, */*"};

// On a mismatch aLine is left as it was, so a caller can try another prefix on the same line. A
// line shorter than the prefix just compares unequal, because substr clamps.
bool TakePrefix(std::string_view& aLine, std::string_view aPrefix)
{
    if (aLine.substr(0, aPrefix.size()) != aPrefix) return false;
    aLine.remove_prefix(aPrefix.size());
    return true;
}

// "host:port" with a port of 1 to 65535.
bool ValidTarget(std::string_view aTarget)
{
    size_t colon = aTarget.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == aTarget.size()) return false;
    std::string_view port = aTarget.substr(colon + 1);
    // Five digits at most keep value below 100000, so the sum cannot overflow: "65536" gets
    // through the loop and fails the range test.
    if (port.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

PreambleCheck Refuse(std::string aWhy)
{
    // A fresh result drops whatever target or dmz value the caller had already filled in.
    PreambleCheck check;
    check.reason = std::move(aWhy);
    return check;
}

}  // namespace

PreambleCheck CheckPreamble(std::string_view aText, const GatewaySettings& aSettings, GatewayRole aRole)
{
    std::vector<std::string_view> lines;
    while (!aText.empty()) {
        size_t end = aText.find("\r\n");
        if (end == std::string_view::npos) return Refuse("line without CR LF");
        std::string_view line = aText.substr(0, end);
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
            return Refuse("stray CR or LF");
        lines.push_back(line);
        aText.remove_prefix(end + 2);
        // Stopping at the first empty line leaves later bytes in aText, which the next test
        // refuses.
        if (line.empty()) break;
    }
    if (!aText.empty()) return Refuse("bytes after the empty line");
    if (lines.empty() || !lines.back().empty()) return Refuse("no empty line");
    lines.pop_back();

    size_t i = 0;
    for (const char* head : kHead) {
        if (i >= lines.size() || lines[i] != head) return Refuse("fixed head, line " + std::to_string(i + 1));
        ++i;
    }
    const bool x = aSettings.serverType == 1;
    PreambleCheck check;
    if (i >= lines.size()) return Refuse("no redirection line");
    std::string_view line = lines[i++];
    if (TakePrefix(line, "X-Qmv-Redirection-Enc-Addr: ")) {
        check.dmz = true;
        auto it = aSettings.dmzTargets.find(std::string(line));
        if (line.empty() || it == aSettings.dmzTargets.end()) return Refuse("unknown encrypted address");
        check.target = it->second;
    } else if (TakePrefix(line, x ? "X-QMV-Redirection-Address: tcp://" : "QMV-Redirection-Address: tcp://")) {
        if (!ValidTarget(line)) return Refuse("redirection address");
        check.target = std::string(line);
    } else {
        return Refuse("redirection line");
    }
    // The location line is optional: i advances only on a match, so another line is left for the
    // option test below.
    if (i < lines.size()) {
        line = lines[i];
        if (TakePrefix(line, x ? "X-QMV-Location-ID: " : "QMV-Location-ID: ")) {
            if (line.empty()) return Refuse("empty location line");
            check.location = std::string(line);
            ++i;
        }
    }
    if (i >= lines.size() || lines[i] != (x ? "X-QMV-Redirection-Option: 1" : "QMV-Redirection-Option: 1"))
        return Refuse("redirection option line");
    ++i;
    if (i < lines.size()) {
        line = lines[i];
        if (!TakePrefix(line, "QMV-MediaType: ")) return Refuse("unexpected line " + std::to_string(i + 1));
        if (!x) return Refuse("media-type line for this server type");
        if (aRole == GatewayRole::kCommand) return Refuse("media-type line on a command connection");
        if (line != "1" && line != "2") return Refuse("media type");
        check.mediaType = line[0] - '0';
        ++i;
    }
    if (i != lines.size()) return Refuse("unexpected line " + std::to_string(i + 1));
    check.ok = true;
    return check;
}

GatewayEngine::GatewayEngine(Conference& aConference, uint32_t aConnection, GatewayRole aRole)
    : m_conference(aConference), m_dwConnection(aConnection), m_role(aRole)
{
}

GatewayEngine::State GatewayEngine::Check(std::string_view aPreamble, int64_t aNow)
{
    const GatewaySettings settings = m_conference.script.Gateway();
    m_result = CheckPreamble(aPreamble, settings, m_role);
    Fields fields;
    if (m_result.ok) {
        fields = {{"target", m_result.target}, {"dmz", m_result.dmz ? "1" : "0"}};
        if (!m_result.location.empty()) fields.push_back({"location", m_result.location});
        if (m_result.mediaType) fields.push_back({"mediaType", std::to_string(m_result.mediaType)});
        // Asked only once the preamble has passed, so a malformed one does not use up a staged
        // refusal.
        if (m_conference.script.TakeGatewayRefusal()) {
            m_result.ok = false;
            m_result.reason = "refusal staged";
        }
    }
    if (!m_result.ok) fields.push_back({"refused", m_result.reason});
    m_conference.Note(aNow, m_dwConnection, "preamble", "gateway", std::move(fields));
    m_state = m_result.ok ? kAccepted : kRefused;
    return m_state;
}

GatewayEngine::State GatewayEngine::Feed(std::string_view aBytes, int64_t aNow)
{
    if (m_state != kNeedMore) {
        if (m_state == kAccepted) m_rest.append(aBytes);
        return m_state;
    }
    m_buffer.append(aBytes);
    // The preamble ends at its first empty line: CR LF right after a line's CR LF.
    size_t end = m_buffer.find("\r\n\r\n");
    // Only bytes before the end mark are searched for a bare LF; what follows it is payload and
    // may hold one.
    const size_t scan = end == std::string::npos ? m_buffer.size() : end;
    for (size_t i = 0; i < scan; ++i)
        if (m_buffer[i] == '\n' && (i == 0 || m_buffer[i - 1] != '\r')) return Check(m_buffer, aNow);
    if (end == std::string::npos) {
        if (m_buffer.size() > kMaxPreamble) return Check(m_buffer, aNow);
        return kNeedMore;
    }
    // The four bytes of the mark stay with the preamble, since CheckPreamble requires the empty
    // line. Both parts are copied out before the buffer is cleared.
    m_rest = m_buffer.substr(end + 4);
    std::string preamble = m_buffer.substr(0, end + 4);
    m_buffer.clear();
    return Check(preamble, aNow);
}

}  // namespace sim
