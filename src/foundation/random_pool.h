#pragma once

// Unpredictable bytes for ids and nonces. The operating system's generator is read a few
// KiB at a time and the block is handed out per thread, so a 4-byte id or a 16-byte nonce
// costs a copy, not a system call. A forked child throws away what it inherited: no two
// processes ever hand out the same bytes.

#include <cstddef>

namespace torvel {

// Fills length bytes; false (and out cleared) only when the generator itself fails.
bool RandomBytes(void* out, size_t length);

}  // namespace torvel
