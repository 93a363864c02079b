/*
 * Formats trace text into a caller's fixed buffer and delivers finished lines to an optional
 * output stream and an optional hook. The formatter's operators all end in append, which cuts text
 * that does not fit and remembers that it did. A line passed to util_adapter_trace is written
 * under the state mutex if the mask admits its level, then handed to the hook whatever the mask
 * says. ScopedTraceCapture installs such a hook for its lifetime and puts the previous one back.
 */
#include "dorn/trace.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

CCmTextFormator::CCmTextFormator(char* buffer, uint32_t size) : m_pBuffer(buffer), m_dwSize(buffer ? size : 0)
{
    if (m_dwSize > 0) m_pBuffer[0] = '\0';
}

void CCmTextFormator::append(const char* text, size_t length)
{
    // Without a buffer, m_dwSize - 1 below would wrap round; only the loss of text is recorded.
    if (m_dwSize == 0) {
        m_bTruncated = m_bTruncated || length > 0;
        return;
    }
    // One byte stays reserved for the terminator: with size 8 and length 5, room is 2, so "abcd"
    // is stored as "ab" and marked truncated.
    size_t room = m_dwSize - 1 - m_dwLength;
    size_t take = std::min(room, length);
    if (take < length) m_bTruncated = true;
    std::memcpy(m_pBuffer + m_dwLength, text, take);
    m_dwLength += static_cast<uint32_t>(take);
    m_pBuffer[m_dwLength] = '\0';
}

CCmTextFormator& CCmTextFormator::operator<<(const char* text)
{
    if (!text) text = "(null)";
    append(text, std::strlen(text));
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(std::string_view text)
{
    append(text.data(), text.size());
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(char c)
{
    append(&c, 1);
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(bool value)
{
    return *this << (value ? "true" : "false");
}

CCmTextFormator& CCmTextFormator::operator<<(long long value)
{
    // The longest value, -9223372036854775808, takes 20 characters and a terminator, so n is
    // always the length really stored.
    char text[24];
    int n = std::snprintf(text, sizeof(text), "%lld", value);
    append(text, static_cast<size_t>(n));
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(unsigned long long value)
{
    char text[24];
    int n = std::snprintf(text, sizeof(text), "%llu", value);
    append(text, static_cast<size_t>(n));
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(double value)
{
    char text[32];
    // %g keeps six significant digits: 1234567.0 becomes 1.23457e+06.
    int n = std::snprintf(text, sizeof(text), "%g", value);
    append(text, static_cast<size_t>(n));
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(const void* pointer)
{
    char text[24];
    int n = std::snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    append(text, static_cast<size_t>(n));
    return *this;
}

namespace {

std::atomic<int> g_mask{2};
std::atomic<uint64_t> g_assertions{0};

struct TraceState {
    std::mutex mutex;
    dorn::TraceHook hook;
    bool outputChosen = false;
    FILE* output = nullptr;
};

TraceState& state()
{
    static TraceState* s = new TraceState;  // outlives static destruction order
    return *s;
}

// Chosen once, at the first line: TORVEL_TRACE=stderr or a file path to append to.
FILE* outputLocked(TraceState& s)
{
    if (!s.outputChosen) {
        // Set before the attempt, so an unset variable or a failed fopen is not tried again and
        // output stays null.
        s.outputChosen = true;
        const char* where = std::getenv("TORVEL_TRACE");
        if (where && *where) s.output = std::strcmp(where, "stderr") == 0 ? stderr : std::fopen(where, "a");
    }
    return s.output;
}

}  // namespace

int get_external_trace_mask()
{
    return g_mask.load(std::memory_order_relaxed);
}
void set_external_trace_mask(int mask)
{
    g_mask.store(mask, std::memory_order_relaxed);
}

bool is_module_trace_enabled(int level, const char* /*module*/)
{
    int mask = get_external_trace_mask();
    // Mask 2 admits levels up to 2; a negative mask turns off every level, negative ones included.
    return mask >= 0 && level <= mask;
}

void util_adapter_trace(int level, const char* module, const char* text, uint32_t length)
{
    std::string_view line = text ? std::string_view(text, length) : std::string_view();
    dorn::TraceHook hook;
    FILE* out = nullptr;
    {
        TraceState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copied so that the call below runs without the mutex: a hook may then trace or replace
        // the hook without deadlock.
        hook = s.hook;
        if (is_module_trace_enabled(level, module)) out = outputLocked(s);
        if (out) {
            std::fprintf(out, "[dorn %d]%s%s %.*s\n", level, module ? " " : "", module ? module : "",
                         static_cast<int>(line.size()), line.data());
            std::fflush(out);
        }
    }
    if (hook) hook(level, module, line);
}

void cm_assertion_report()
{
    g_assertions.fetch_add(1, std::memory_order_relaxed);
}

namespace dorn {

TraceHook SetTraceHook(TraceHook hook)
{
    TraceState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // After the swap the parameter holds the previous hook, which the caller gets back to restore
    // later.
    std::swap(s.hook, hook);
    return hook;
}

uint64_t AssertionReportCount()
{
    return g_assertions.load(std::memory_order_relaxed);
}

void AssertionTrace(const char* header, int line, const char* expr)
{
    // A negative mask suppresses the count as well as the line.
    if (get_external_trace_mask() < 0) return;
    DORN_ERROR_TRACE(header << ":" << line << " Assert failed: " << expr);
    cm_assertion_report();
}

struct ScopedTraceCapture::State {
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

ScopedTraceCapture::ScopedTraceCapture() : m_state(std::make_shared<State>())
{
    // The hook shares ownership of the state, because another thread may have copied the hook and
    // still call it after this capture is destroyed.
    std::shared_ptr<State> st = m_state;
    m_previous = SetTraceHook([st](int level, const char* module, std::string_view text) {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->lines.push_back(Line{level, module ? module : "", std::string(text)});
    });
}

ScopedTraceCapture::~ScopedTraceCapture()
{
    // Nested captures must end in reverse order, or this would reinstall the hook of one already
    // gone.
    SetTraceHook(std::move(m_previous));
}

std::vector<ScopedTraceCapture::Line> ScopedTraceCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lines;
}

std::vector<std::string> ScopedTraceCapture::Texts() const
{
    std::vector<std::string> texts;
    for (auto& line : Lines()) texts.push_back(line.text);
    return texts;
}

size_t ScopedTraceCapture::Count(std::string_view part) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Counts matching lines, not occurrences; an empty part matches every line.
    return static_cast<size_t>(
        std::count_if(m_state->lines.begin(), m_state->lines.end(),
                      [&](const Line& l) { return l.text.find(part) != std::string::npos; }));
}

void ScopedTraceCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->lines.clear();
}

}  // namespace dorn
