#pragma once

// Where the codec's short text lines go. Lines the codec writes "to standard error" or
// "to standard output" pass through one process-wide sink, by default the standard
// streams; a host or a fuzzer may install another (or null for silence). Lines for the
// caller's debug stream go to that stream only, and nowhere when none is given.

#include <cstdio>

namespace torvel::stun {

enum class DiagChannel { StdErr, StdOut };

using DiagSink = void (*)(DiagChannel channel, const char* text);

// Installs the sink and returns the previous one; null silences the lines.
DiagSink SetDiagSink(DiagSink sink);

// The default sink: standard error or standard output.
void StandardStreamsSink(DiagChannel channel, const char* text);

void DiagErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DiagOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes to the caller's debug stream; nothing when stream is null.
void DiagStream(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace torvel::stun
