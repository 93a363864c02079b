/*
 * Plays the HTTP side of a scripted conference: a strict reader collects one request per
 * connection, and an engine on top records it and builds the reply that the script picks. Bytes go
 * from MccEngine::Feed into HttpRequestReader::Feed, which buffers them until the head is whole,
 * passes that to ParseHead and then waits for the body. A finished or refused request ends the
 * engine's work, so later bytes on that connection get no output. Replies are returned as Output
 * values with a delay and a close flag, and the caller delivers them.
 */
#include <cctype>

#include "sim/engine.h"

namespace sim {

namespace {

// Accepts printable ASCII without the space and the five separators listed, so "Content-Length"
// passes while "Content-Length " with a trailing space is refused.
bool IsToken(std::string_view aText)
{
    if (aText.empty()) return false;
    for (unsigned char c : aText)
        if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == ';') return false;
    return true;
}

// The casts matter: std::tolower is undefined for negative values other than EOF, which a plain
// char above 127 can give.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Trim(std::string_view aText)
{
    while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
    while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
    return std::string(aText);
}

// Query values that are secrets show by length.
bool SecretKey(const std::string& aKey) { return aKey == "ticket" || aKey == "cbtoken"; }

}  // namespace

// Final for this reader, since Feed returns early in any state but kNeedMore.
HttpRequestReader::State HttpRequestReader::Fail(const char* aWhy)
{
    m_error = aWhy;
    m_state = kBad;
    return m_state;
}

// Expects the request line and the header lines, each still with its CR LF, but without the blank
// line. Each search for CR LF below therefore succeeds and the steps of end + 2 stay in range. On
// success it returns kNeedMore, which says only that the head is good; the body is still to be
// counted.
HttpRequestReader::State HttpRequestReader::ParseHead(std::string_view aHead)
{
    size_t eol = aHead.find("\r\n");
    std::string_view line = aHead.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed. In "GET /a?x=1 HTTP/1.1" they sit at 3 and 10, so the target
    // is the 6 characters from 4.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return Fail("request line");
    m_request.method = std::string(line.substr(0, sp1));
    m_request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(m_request.method) || m_request.target.empty() || m_request.target[0] != '/')
        return Fail("request line");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Fail("version");
    for (unsigned char c : m_request.target)
        if (c <= 32 || c == 127) return Fail("target");

    const size_t q = m_request.target.find('?');
    m_request.path = m_request.target.substr(0, q);
    // Splits on "&", then on the first "=", without percent-decoding. "a=1&&b=x=y&c" gives a with
    // "1", b with "x=y" and c with an empty value; the empty item is skipped. Repeated keys stay,
    // in order.
    if (q != std::string::npos) {
        std::string_view query = std::string_view(m_request.target).substr(q + 1);
        while (!query.empty()) {
            size_t amp = query.find('&');
            std::string_view item = query.substr(0, amp);
            size_t eq = item.find('=');
            if (!item.empty())
                m_request.query.push_back({std::string(item.substr(0, eq)),
                                           eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1))});
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }

    bool haveLength = false;
    std::string_view rest = aHead.substr(eol + 2);
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view header = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        size_t colon = header.find(':');
        if (colon == std::string_view::npos || !IsToken(header.substr(0, colon))) return Fail("header");
        std::string name(header.substr(0, colon));
        std::string value = Trim(header.substr(colon + 1));
        for (unsigned char c : value)
            if (c < 32 && c != '\t') return Fail("header value");
        // The body is measured by Content-Length alone, so a chunked one would have no known end
        // here.
        if (EqualNoCase(name, "Transfer-Encoding")) return Fail("transfer encoding");
        if (EqualNoCase(name, "Content-Length")) {
            // Seven digits keep the sum below 10,000,000, so it cannot overflow before the
            // kMaxBody check. "42" runs 0, 4, 42.
            if (value.empty() || value.size() > 7) return Fail("content length");
            size_t length = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return Fail("content length");
                length = length * 10 + static_cast<size_t>(c - '0');
            }
            // A repeated length is accepted when the number is the same, as with "5" and "05"; two
            // different ones would leave the end of the body unclear.
            if (haveLength && length != m_bodyLength) return Fail("content length");
            if (length > kMaxBody) return Fail("content length");
            haveLength = true;
            m_bodyLength = length;
        }
        m_request.headers.push_back({std::move(name), std::move(value)});
    }
    return kNeedMore;
}

HttpRequestReader::State HttpRequestReader::Feed(std::string_view aBytes)
{
    if (m_state != kNeedMore) return m_state;
    m_buffer.append(aBytes);
    if (!m_bHead) {
        // Header lines end in CR LF; a bare LF is refused rather than guessed at.
        size_t end = m_buffer.find("\r\n\r\n");
        // Only the head is scanned, as a body may hold bare LFs. Until the blank line arrives the
        // whole buffer is scanned again, so a CR and LF split over two calls still count as a
        // pair.
        size_t scan = end == std::string::npos ? m_buffer.size() : end;
        for (size_t i = 0; i < scan; ++i)
            if (m_buffer[i] == '\n' && (i == 0 || m_buffer[i - 1] != '\r')) return Fail("bare LF");
        if (end == std::string::npos) {
            if (m_buffer.size() > kMaxHead) return Fail("head too long");
            return kNeedMore;
        }
        if (end > kMaxHead) return Fail("head too long");
        if (ParseHead(std::string_view(m_buffer).substr(0, end + 2)) == kBad) return kBad;
        // Removes the last header's CR LF and the blank line. From here m_buffer holds body bytes
        // only, so its size compares directly with m_bodyLength.
        m_buffer.erase(0, end + 4);
        m_bHead = true;
    }
    if (m_buffer.size() < m_bodyLength) return kNeedMore;
    m_request.body = m_buffer.substr(0, m_bodyLength);
    m_state = kDone;
    return m_state;
}

MccEngine::MccEngine(Conference& aConference, uint32_t aConnection, std::string aName, int& aRequestCounter)
    : m_conference(aConference), m_dwConnection(aConnection), m_name(std::move(aName)), m_requests(aRequestCounter)
{
}

// Codes not listed get a filler phrase; HTTP clients go by the number.
std::string MccEngine::Reason(int aStatus)
{
    switch (aStatus) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

std::vector<Output> MccEngine::Feed(std::string_view aBytes, int64_t aNow)
{
    if (m_bDone) return {};
    HttpRequestReader::State state = m_reader.Feed(aBytes);
    if (state == HttpRequestReader::kNeedMore) return {};
    // Set before the result is looked at, so a refused or silent request also ends the engine.
    m_bDone = true;
    if (state == HttpRequestReader::kBad) {
        m_conference.Note(aNow, m_dwConnection, "refused", m_name, {{"reason", m_reader.Error()}});
        return {Output{0, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true}};
    }
    const HttpRequest& request = m_reader.Request();
    // Refused requests return above and use up no number. The counter belongs to the caller, so
    // numbers run on across the engines that share it.
    const int number = ++m_requests;
    Fields fields{{"method", request.method}, {"path", request.path}};
    std::string keys;
    for (const auto& [key, value] : request.query) {
        keys += (keys.empty() ? "" : ",") + key;
        fields.push_back({"q." + key, SecretKey(key) ? "<" + std::to_string(value.size()) + " bytes>" : value});
    }
    // Goes in behind method and path once the loop has the full list: "a=1&ticket=abcd" is
    // recorded with keys "a,ticket", q.a "1" and q.ticket "<4 bytes>".
    fields.insert(fields.begin() + 2, {"keys", keys});
    // A form body carries the ticket: its length only. "Waker" is shown as it is.
    if (!request.body.empty())
        fields.push_back({"body", request.body == "Waker" ? request.body
                                                         : "<" + std::to_string(request.body.size()) + " bytes>"});
    m_conference.Note(aNow, m_dwConnection, "request", m_name, std::move(fields));

    MccAnswer answer = m_conference.script.NextMccAnswer(number, request.path);
    switch (answer.mode) {
    case MccAnswer::kSilent:
        m_conference.Note(aNow, m_dwConnection, "silent", m_name);
        // The connection stays open and the client is left waiting.
        return {};
    case MccAnswer::kCloseEarly:
        // No bytes, just the close flag: the client sees the connection end without a status line.
        return {Output{answer.delayMs, {}, true}};
    case MccAnswer::kAnswer:
        break;
    }
    m_conference.Note(aNow, m_dwConnection, "answer", m_name,
                      {{"status", std::to_string(answer.status)}, {"body", std::to_string(answer.body.size()) + " bytes"}});
    std::string http = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(answer.body.size()) +
                       "\r\nConnection: close\r\n\r\n" + answer.body;
    return {Output{answer.delayMs, std::move(http), true}};
}

}  // namespace sim
