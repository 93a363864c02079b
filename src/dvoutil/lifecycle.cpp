#include "dvoutil/lifecycle.h"

#include <atomic>

namespace dvoutil {

namespace {
// Constant-initialised and trivially destroyed: valid for the whole life of the process.
constinit std::atomic<bool> g_uninitialized{false};
}  // namespace

bool isUninitialized() { return g_uninitialized.load(std::memory_order_acquire); }

void detail::setUninitialized(bool value) { g_uninitialized.store(value, std::memory_order_release); }

}  // namespace dvoutil
