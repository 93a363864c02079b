#pragma once

// The random numbers of a session's schedules (reconnect and MCC URL retry times). The
// default source is a plain generator that StartReconnect reseeds from the wall clock's
// seconds, so two schedules made in the same second draw the same values; tests install
// a fixed source. Not for anything secret.

#include <cstdint>

namespace torvel {

using SessionRandomSource = uint32_t (*)();

// The next value of the installed source.
uint32_t SessionRandom();

// Installs a source (null restores the default one) and returns the previous one (null
// for the default).
SessionRandomSource SetSessionRandomSource(SessionRandomSource source);

// Reseeds the default source of the calling thread with the wall clock's current second.
void ReseedSessionRandom();

}  // namespace torvel
