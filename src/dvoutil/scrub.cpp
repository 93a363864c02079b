#include "dvoutil/scrub.h"

#include <array>
#include <initializer_list>
#include <vector>

#include "dvoutil/logger.h"
#include "dvoutil/secret_values.h"
#include "dvoutil/string_util.h"

// Every rule here is a hand-written linear scan: scrubbed texts may be long (1 MiB and
// more) and a backtracking regular-expression engine would recurse once per byte.

namespace dvoutil {

namespace detail {
std::vector<std::string> blockWordsSnapshot();
}  // namespace detail

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kShownTail = 5;

// The first needle of the list that occurs at or after the start wins, even when a later
// needle occurs earlier.
struct Match {
    size_t at = npos;
    size_t length = 0;
};

Match firstListedMatch(std::string_view text, std::initializer_list<std::string_view> needles, size_t start)
{
    for (auto needle : needles) {
        const size_t at = text.find(needle, start);
        if (at != npos) return {at, needle.size()};
    }
    return {};
}

const std::array<std::string_view, 13>& keywords()
{
    static const std::array<std::string_view, 13> list = {
        "/meeting=", "bearer",        "username",      "user_name",   "c:*users*",    "c:\\\\users\\\\",         "\"topic\"",
        "telemetryinfo", "metricsticket", "displayname", "personalroom", "recentphonenumberlist", "token",
    };
    return list;
}

const std::string& userFolderPattern()
{
    static const std::string pattern = StringUtil::format("%cusers%c", '\\', '\\');
    return pattern;
}

bool isAddressByte(char c) { return StringUtil::isAlphaNumeric(c) || c == '\'' || c == '.'; }
bool isWordByte(char c) { return StringUtil::isAlphaNumeric(c) || c == '_'; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }
bool holdsSeparator(std::string_view text) { return contains(text, "@") || contains(text, "%40"); }

// End of the chain of word runs joined by single bytes of the given set that starts at
// a word byte: the extent of \w+([set]\w+)* from there. Tells whether a '.' joined two runs.
size_t wordChainEnd(std::string_view text, size_t at, std::string_view joiners, bool* sawDot = nullptr)
{
    while (at < text.size() && isWordByte(text[at])) ++at;
    while (at + 1 < text.size() && joiners.find(text[at]) != npos && isWordByte(text[at + 1])) {
        if (sawDot && text[at] == '.') *sawDot = true;
        ++at;
        while (at < text.size() && isWordByte(text[at])) ++at;
    }
    return at;
}

std::string secretReplacement(const std::string& value)
{
    // A value of 5 bytes or fewer would be shown whole by its last 5 bytes.
    if (value.size() <= kShownTail) return "*";
    return "*" + value.substr(value.size() - kShownTail);
}

std::string replaceFirst(std::string_view text, std::string_view value, const std::string& replacement, bool* done)
{
    const size_t at = value.empty() ? npos : text.find(value);
    *done = at != npos;
    if (!*done) return std::string(text);
    std::string out(text.substr(0, at));
    out += replacement;
    out += text.substr(at + value.size());
    return out;
}

}  // namespace

std::string cutSensitiveUrl(std::string_view text)
{
    const std::string lower = StringUtil::toLower(text);
    const Match url = firstListedMatch(lower, {"https", "http"}, 0);
    if (url.at == npos) return std::string(text);
    if (firstListedMatch(lower, {"password", "email", "username", "ticket"}, 0).at == npos) return std::string(text);
    const Match query = firstListedMatch(lower, {"?", ","}, url.at);
    if (query.at == npos) return std::string(text);
    return std::string(text.substr(0, query.at));
}

std::string maskEmails(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    // Next occurrence of each separator; refreshed only once passed, so the scan stays linear.
    size_t nextAt = text.find('@'), nextEncoded = text.find("%40");
    for (;;) {
        if (nextAt != npos && nextAt < start) nextAt = text.find('@', start);
        if (nextEncoded != npos && nextEncoded < start) nextEncoded = text.find("%40", start);
        // The nearer separator: taking "@" first whatever comes before it would skip
        // every "%40" address in front of an "@" one and leave it in the clear.
        const Match sep = nextEncoded < nextAt ? Match{nextEncoded, 3} : Match{nextAt, 1};
        if (sep.at == npos) break;
        size_t begin = sep.at;
        while (begin > start && isAddressByte(text[begin - 1])) --begin;
        size_t end = sep.at + sep.length;
        while (end < text.size() && isAddressByte(text[end])) ++end;
        const size_t domainStart = sep.at + sep.length;
        out += text.substr(start, begin - start);
        out += text.substr(begin, std::min<size_t>(3, sep.at - begin));
        out += '*';
        out += text[sep.at] == '@' ? "@" : "%40";
        out += text.substr(domainStart, std::min<size_t>(4, end - domainStart));
        out += '*';
        start = end;
    }
    out += text.substr(start);
    return out;
}

// The search for "\w+([-+.]\w+)*(@|%40)\w+([-.]\w+)*\.\w+([-.]\w+)*", case-insensitive,
// leftmost first. Each local part is the whole chain from its start, and a domain matches
// up to the end of its chain when a '.' joins two of its runs, so the scan never backtracks.
std::string maskEmailsRegex(std::string_view text)
{
    if (!holdsSeparator(text)) return std::string(text);
    // Where the last separator starts: the rest of the text after a match holds one only
    // when the match ends before it.
    const size_t lastAt = text.rfind('@'), lastEncoded = text.rfind("%40");
    const size_t lastSeparator = lastAt == npos ? lastEncoded : (lastEncoded == npos ? lastAt : std::max(lastAt, lastEncoded));
    std::string out;
    size_t copied = 0;
    size_t at = 0;
    while (at < text.size()) {
        if (!isWordByte(text[at])) {
            ++at;
            continue;
        }
        const size_t localEnd = wordChainEnd(text, at, "-+.");
        size_t sepLength = 0;
        if (localEnd < text.size() && text[localEnd] == '@')
            sepLength = 1;
        else if (text.substr(localEnd, 3) == "%40")
            sepLength = 3;
        const size_t domainStart = localEnd + sepLength;
        bool dotted = false;
        size_t domainEnd = npos;
        if (sepLength && domainStart < text.size() && isWordByte(text[domainStart]))
            domainEnd = wordChainEnd(text, domainStart, "-.", &dotted);
        if (!dotted) {
            at = localEnd + 1;
            continue;
        }
        out += text.substr(copied, at - copied);
        out += text.substr(at, std::min<size_t>(3, localEnd - at));
        out += '*';
        out += text.substr(localEnd, sepLength);
        out += text.substr(domainStart, std::min<size_t>(4, domainEnd - domainStart));
        out += '*';
        copied = at = domainEnd;
        if (domainEnd > lastSeparator) break;
    }
    out += text.substr(copied);
    return out;
}

std::string maskUserFolder(std::string_view text)
{
    const std::string& pattern = userFolderPattern();
    const std::string lower = StringUtil::toLower(text);
    std::string out(text);
    size_t from = 0;
    for (;;) {
        const size_t at = lower.find(pattern, from);
        if (at == npos) break;
        const size_t nameStart = at + pattern.size();
        const size_t nameEnd = lower.find('\\', nameStart);
        if (nameEnd != npos) out.replace(nameStart, nameEnd - nameStart, nameEnd - nameStart, '*');
        from = nameStart + pattern.size();
    }
    // The same folder on this platform: "/home/<name>". The name ends at the next '/',
    // or where a path in running text ends (a blank, a quote, a separator of a list).
    static constexpr std::string_view kHome = "/home/";
    for (size_t at = lower.find(kHome); at != npos;) {
        const size_t nameStart = at + kHome.size();
        size_t nameEnd = lower.find_first_of("/ \t\r\n\"',;", nameStart);
        if (nameEnd == npos) nameEnd = lower.size();
        if (nameEnd > nameStart) out.replace(nameStart, nameEnd - nameStart, nameEnd - nameStart, '*');
        at = nameEnd < lower.size() ? lower.find(kHome, nameEnd) : npos;
    }
    return out;
}

std::string maskBlockWords(std::string_view text)
{
    // A copy of the list, so that nothing below runs under the block-word lock.
    const std::vector<std::string> words = detail::blockWordsSnapshot();
    std::string working(text);
    for (const auto& word : words) {
        std::string out;
        size_t copied = 0;
        for (size_t at = working.find(word); at != npos; at = working.find(word, at + word.size())) {
            out.append(working, copied, at - copied);
            out += detail::maskRange(std::string_view(working).substr(at, word.size()));
            copied = at + word.size();
        }
        if (copied == 0) continue;
        out.append(working, copied);
        working = std::move(out);
    }
    return working;
}

std::string maskKeywordValues(std::string_view text)
{
    static constexpr std::string_view kTerminators[] = {"\\\\", ",", "&", "*", "\\"};
    std::string working(text);
    for (auto keyword : keywords()) {
        const std::string lower = StringUtil::toLower(working);
        // Next occurrence of each terminator; value starts only grow, so each is found once.
        size_t next[std::size(kTerminators)];
        for (auto& n : next) n = 0;
        bool known[std::size(kTerminators)] = {};
        std::string out;
        size_t copied = 0;
        for (size_t at = lower.find(keyword); at != npos;) {
            const size_t valueStart = at + keyword.size() + 1;
            if (valueStart >= lower.size()) break;
            size_t valueEnd = lower.size();
            for (size_t t = 0; t < std::size(kTerminators); ++t) {
                if (!known[t] || (next[t] != npos && next[t] < valueStart)) {
                    next[t] = lower.find(kTerminators[t], valueStart);
                    known[t] = true;
                }
                if (next[t] != npos) {
                    valueEnd = next[t];
                    break;
                }
            }
            if (valueEnd > valueStart) {
                out.append(working, copied, valueStart - copied);
                out += detail::maskRange(std::string_view(working).substr(valueStart, valueEnd - valueStart));
                copied = valueEnd;
            }
            at = lower.find(keyword, valueEnd);
        }
        if (copied == 0) continue;
        out.append(working, copied);
        working = std::move(out);
    }
    return working;
}

std::string maskSecretValueA(std::string_view text)
{
    const std::string value = detail::secretValueA();
    if (value.empty()) return std::string(text);
    const std::string replacement = secretReplacement(value);
    bool done = false;
    std::string out = replaceFirst(text, value, replacement, &done);
    if (done || value.size() < 3) return out;
    // The way a number is often written for reading: abc def ghij.
    const size_t half = (value.size() - 3) / 2;
    const std::string spaced = value.substr(0, half) + " " + value.substr(half, 3) + " " + value.substr(half + 3);
    return replaceFirst(text, spaced, replacement, &done);
}

std::string maskSecretValueB(std::string_view text)
{
    const std::string value = detail::secretValueB();
    if (value.empty()) return std::string(text);
    bool done = false;
    return replaceFirst(text, value, secretReplacement(value), &done);
}

std::string maskAfterEquals(std::string_view text)
{
    const size_t equals = text.find('=');
    if (equals != npos) {
        if (text.size() <= equals + kShownTail) return std::string(text);
        return std::string(text.substr(0, equals + 1)) + "*" + std::string(text.substr(text.size() - kShownTail));
    }
    if (text.size() <= kShownTail) return std::string(text);
    return "*" + std::string(text.substr(text.size() - kShownTail));
}

std::string scrub(std::string_view text, uint32_t mode)
{
    if (!LoggerManager::isEnabled()) return std::string(text);
    if (mode == 0) return maskKeywordValues(maskBlockWords(maskUserFolder(maskEmails(cutSensitiveUrl(text)))));
    std::string out(text);
    if (mode & 1) out = maskEmailsRegex(out);
    if (mode & 2) out = detail::secretValueA().empty() ? maskAfterEquals(out) : maskSecretValueA(out);
    if (mode & 4) out = detail::secretValueB().empty() ? maskAfterEquals(out) : maskSecretValueB(out);
    return out;
}

std::string scrub(std::u16string_view text, uint32_t mode) { return scrub(StringUtil::unicodetoUtf8(text), mode); }

std::string scrub(const char* text, uint32_t mode) { return text ? scrub(std::string_view(text), mode) : std::string(); }

std::string scrub(const char16_t* text, uint32_t mode) { return text ? scrub(std::u16string_view(text), mode) : std::string(); }

}  // namespace dvoutil
