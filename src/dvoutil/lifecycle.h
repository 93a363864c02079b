#pragma once

#include <torvel/export.h>

namespace dvoutil {

// The utility layer's uninitialised flag: set once the layer has been stopped. The sink
// setter reads it to decide whether listeners are still told of a new sink.
TORVEL_API bool isUninitialized();

namespace detail {
// Written by the layer's stop (and by tests); readable from any thread.
TORVEL_API void setUninitialized(bool value);
}  // namespace detail

}  // namespace dvoutil
