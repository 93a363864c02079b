#pragma once

#include <cstdint>
#include <string>

namespace dvoutil::ipc_detail {

// A channel's password: two numbers of 0 to 32767 from the secure source, in lowercase
// hexadecimal without leading zeros (2 to 8 characters).
std::string generateEncryptionKey();

// A first serial or invoke id, 0 to 32767, from one generator per process that is seeded
// from the secure source on first use.
uint32_t drawFirstNumber();

}  // namespace dvoutil::ipc_detail
