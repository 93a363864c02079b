#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/dorn_export.h"

// The utility library's own trace. Lines go to the capture hook (tests) and to the
// output named by the environment variable TORVEL_TRACE ("stderr" or a file path;
// unset: dropped). They never reach the host's logger sink.
//
// Levels: 0 failures and assertions, 1 warnings, 2 information.

// Formats one trace line into a caller's buffer. Text that does not fit is dropped; the
// buffer always holds a terminated line.
class DORN_API CCmTextFormator {
public:
    CCmTextFormator(char* buffer, uint32_t size);

    CCmTextFormator& operator<<(const char* text);
    CCmTextFormator& operator<<(std::string_view text);
    CCmTextFormator& operator<<(const std::string& text) { return *this << std::string_view(text); }
    CCmTextFormator& operator<<(char c);
    CCmTextFormator& operator<<(bool value);
    CCmTextFormator& operator<<(signed char value) { return *this << static_cast<long long>(value); }
    CCmTextFormator& operator<<(unsigned char value)
    {
        return *this << static_cast<unsigned long long>(value);
    }
    CCmTextFormator& operator<<(short value) { return *this << static_cast<long long>(value); }
    CCmTextFormator& operator<<(unsigned short value)
    {
        return *this << static_cast<unsigned long long>(value);
    }
    CCmTextFormator& operator<<(int value) { return *this << static_cast<long long>(value); }
    CCmTextFormator& operator<<(unsigned int value)
    {
        return *this << static_cast<unsigned long long>(value);
    }
    CCmTextFormator& operator<<(long value) { return *this << static_cast<long long>(value); }
    CCmTextFormator& operator<<(unsigned long value)
    {
        return *this << static_cast<unsigned long long>(value);
    }
    CCmTextFormator& operator<<(long long value);
    CCmTextFormator& operator<<(unsigned long long value);
    CCmTextFormator& operator<<(double value);
    CCmTextFormator& operator<<(const void* pointer);  // "0x" and lower-case hex

    operator char*() { return m_pBuffer; }
    const char* c_str() const { return m_pBuffer; }
    uint32_t tell() const { return m_dwLength; }
    bool truncated() const { return m_bTruncated; }

private:
    void append(const char* text, size_t length);

    char* m_pBuffer;
    uint32_t m_dwSize;
    uint32_t m_dwLength = 0;
    bool m_bTruncated = false;
};

// The current mask: negative turns every trace off; otherwise the highest level that
// is written (default 2, everything).
DORN_API int get_external_trace_mask();
DORN_API void set_external_trace_mask(int mask);

// Writes one line; `module` may be null. The line is `length` bytes of `text`.
DORN_API void util_adapter_trace(int level, const char* module, const char* text, uint32_t length);

// Whether a line of this level (and module) would be written.
DORN_API bool is_module_trace_enabled(int level, const char* module);

// Follows an assertion line. It counts the report; execution goes on.
DORN_API void cm_assertion_report();

namespace dorn {

// Receives every util_adapter_trace line (module may be null). Returns the hook it
// replaced; an empty hook removes it. The hook runs on the tracing thread, under no
// lock of the caller's.
using TraceHook = std::function<void(int level, const char* module, std::string_view text)>;
DORN_API TraceHook SetTraceHook(TraceHook hook);

// Number of cm_assertion_report calls since the process started.
DORN_API uint64_t AssertionReportCount();

// Traces "<header>:<line> Assert failed: <expr>" at level 0 and reports the assertion
// (when the mask is not negative).
DORN_API void AssertionTrace(const char* header, int line, const char* expr);

// Collects the trace lines written while it lives (tests).
class DORN_API ScopedTraceCapture {
public:
    struct Line {
        int level;
        std::string module;
        std::string text;
    };
    ScopedTraceCapture();
    ~ScopedTraceCapture();
    ScopedTraceCapture(const ScopedTraceCapture&) = delete;
    ScopedTraceCapture& operator=(const ScopedTraceCapture&) = delete;

    std::vector<Line> Lines() const;
    std::vector<std::string> Texts() const;
    // Lines whose text contains `part`.
    size_t Count(std::string_view part) const;
    void Clear();

private:
    struct State;
    std::shared_ptr<State> m_state;  // shared with the hook, which may still run elsewhere
    TraceHook m_previous;
};

}  // namespace dorn

// One trace line at `level` built from a stream expression, written only when the mask
// is not negative:  DORN_TRACE(0, "CCmFoo::Bar, failed. rv=" << rv << " this=" << this);
#define DORN_TRACE(level, expr)                                                                          \
    do {                                                                                                 \
        if (get_external_trace_mask() >= 0) {                                                            \
            char dornTraceBuffer_[1024];                                                                 \
            CCmTextFormator dornTraceFormator_(dornTraceBuffer_, sizeof(dornTraceBuffer_));              \
            dornTraceFormator_ << expr;                                                                  \
            util_adapter_trace((level), nullptr, dornTraceFormator_.c_str(), dornTraceFormator_.tell()); \
        }                                                                                                \
    } while (0)
#define DORN_ERROR_TRACE(expr) DORN_TRACE(0, expr)
#define DORN_WARNING_TRACE(expr) DORN_TRACE(1, expr)
#define DORN_INFO_TRACE(expr) DORN_TRACE(2, expr)

// Traces a failed assertion of `expr` (text) under the header name `header`, with the
// current line; execution goes on.
#define DORN_ASSERT_TRACE(header, expr) ::dorn::AssertionTrace((header), __LINE__, (expr))
