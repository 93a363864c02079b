/*
 * Formats printf-style lines and passes them on. DiagErr and DiagOut go through Emit, which calls
 * the sink held in the atomic pointer that SetDiagSink swaps. DiagStream bypasses that pointer and
 * the 512-byte line buffer, writing straight to its stream.
 */
#include "stun/stun_diag.h"

#include <atomic>
#include <cstdarg>

namespace torvel::stun {
namespace {

std::atomic<DiagSink> g_sink{&StandardStreamsSink};

void Emit(DiagChannel channel, const char* format, va_list args)
{
    // One load into a local, so the null test and the call see the same pointer even when another
    // thread swaps the sink between them.
    DiagSink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    sink(channel, line);
}

}  // namespace

DiagSink SetDiagSink(DiagSink sink)
{
    return g_sink.exchange(sink, std::memory_order_acq_rel);
}

void StandardStreamsSink(DiagChannel channel, const char* text)
{
    std::fputs(text, channel == DiagChannel::StdErr ? stderr : stdout);
}

void DiagErr(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(DiagChannel::StdErr, format, args);
    va_end(args);
}

void DiagOut(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(DiagChannel::StdOut, format, args);
    va_end(args);
}

void DiagStream(FILE* stream, const char* format, ...)
{
    if (stream == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
}

}  // namespace torvel::stun
