#pragma once

// The library's one source of random bytes (passwords, guids, first serials and ids).
// Tests may install their own source to make those values predictable.

#include <cstddef>
#include <functional>

namespace dvoutil::detail {

using RandomSource = std::function<void(void* out, size_t length)>;

// Fills length bytes: getrandom by default, the installed source when there is one.
void fillRandom(void* out, size_t length);

// The system's generator alone, never an installed source (for pools whose bytes outlive
// a test's source): getrandom, the random device where getrandom is missing. False, with
// out cleared, when neither gives bytes.
bool fillFromSystem(void* out, size_t length) noexcept;

// Installs a source for fillRandom; an empty one restores getrandom. Not for use while
// other threads draw.
void setRandomSource(RandomSource source);

}  // namespace dvoutil::detail
