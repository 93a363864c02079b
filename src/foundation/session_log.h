#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

// The line format of the session code: "[QAL-SESSION]", the qualified method name, a blank
// and the text, logged through the default logger ("UNKNOWN", named "MCS" once the host
// has set its sink). Levels: 0 debug, 1 info, 2 warning, 3 error.
namespace torvel {

void SessionLog(uint32_t level, std::string_view method, std::string_view text);
// Appends ", this = " and the object's address.
void SessionLogThis(uint32_t level, std::string_view method, std::string_view text, const void* self);
// "[QAL-SESSION]<method> <method>:<line> Failed: <expr>" at level 3.
void SessionLogFailedCheck(std::string_view method, int line, std::string_view expr);
// The address as 16 upper-case hexadecimal digits, without "0x".
std::string ThisText(const void* self);

}  // namespace torvel

#define TV_LOG(level, method, expr)                           \
    do {                                                      \
        std::ostringstream tv_log_stream_;                    \
        tv_log_stream_ << expr;                               \
        ::torvel::SessionLog((level), (method), tv_log_stream_.str()); \
    } while (0)

#define TV_LOG_THIS(level, method, expr)                                         \
    do {                                                                         \
        std::ostringstream tv_log_stream_;                                       \
        tv_log_stream_ << expr;                                                  \
        ::torvel::SessionLogThis((level), (method), tv_log_stream_.str(), this); \
    } while (0)

#define TV_CHECK_FAILED(method, expr_text) ::torvel::SessionLogFailedCheck((method), __LINE__, (expr_text))
