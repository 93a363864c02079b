#pragma once

// The random numbers that shape a session's behaviour (reconnect waits, the order of MCC
// names in the view-only pool). By default they come from a generator that the session
// reseeds with the wall clock's seconds where it starts a schedule or builds its pool, so
// two seeds in one second draw the same values; tests install a fixed source.

#include <cstdint>

namespace torvel {

using SessionRandomSource = uint32_t (*)();

// A value from the installed source.
uint32_t SessionRandom();

// Installs a source (null restores the default generator) and returns the previous one
// (null for the default generator).
SessionRandomSource SetSessionRandomSource(SessionRandomSource source);

// Reseeds the default generator; an installed source is not touched.
void SeedSessionRandom(uint32_t seed);

// Reseeds the default generator with the clock source's wall seconds.
void SeedSessionRandomFromClock();

}  // namespace torvel
