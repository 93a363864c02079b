/*
 * Builds tagged log lines and sends them to one named logger. Each entry point starts its line
 * with lineStart, appends its own text and hands the finished string to emit.
 */
#include "foundation/session_log.h"

#include <cstdio>

#include "dvoutil/logger.h"

namespace torvel {

namespace {
constexpr std::string_view kSessionTag = "[QAL-SESSION]";

void emit(uint32_t level, std::string line) { dvoutil::LoggerUtil::getLogger("UNKNOWN").log(level, line); }

// extra is the number of characters the caller will append; it affects the reservation, not the
// text.
std::string lineStart(std::string_view method, size_t extra)
{
    std::string line;
    line.reserve(kSessionTag.size() + method.size() + 1 + extra);
    line += kSessionTag;
    line += method;
    line += ' ';
    return line;
}
}  // namespace

std::string ThisText(const void* self)
{
    // 16 digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(self)));
    return text;
}

void SessionLog(uint32_t level, std::string_view method, std::string_view text)
{
    std::string line = lineStart(method, text.size());
    line += text;
    emit(level, std::move(line));
}

void SessionLogThis(uint32_t level, std::string_view method, std::string_view text, const void* self)
{
    // 25 is 9 characters of ", this = " plus 16 address digits.
    std::string line = lineStart(method, text.size() + 25);
    line += text;
    line += ", this = ";
    line += ThisText(self);
    emit(level, std::move(line));
}

void SessionLogFailedCheck(std::string_view method, int line, std::string_view expr)
{
    // The method name appears twice, hence its size here; 20 covers the colon, " Failed: " and up
    // to 10 digits.
    std::string text = lineStart(method, method.size() + expr.size() + 20);
    text += method;
    text += ':';
    text += std::to_string(line);
    text += " Failed: ";
    text += expr;
    emit(3, std::move(text));
}

}  // namespace torvel
