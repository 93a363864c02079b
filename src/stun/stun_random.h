#pragma once

// The random numbers of the STUN code (transaction-id values, TURN channel numbers).
// By default they come from the system's generator (through the per-thread pool), so that an off-path sender
// cannot guess the id of a request in flight; tests may install a fixed source.

#include <cstdint>

namespace torvel::stun {

using RandomSource = uint32_t (*)();

// A fresh 32-bit value from the installed source.
uint32_t RandomU32();

// Installs a source (null restores the cryptographic one) and returns the previous one.
RandomSource SetRandomSource(RandomSource source);

}  // namespace torvel::stun
