#pragma once

// Symbols of libtorvel are hidden unless marked; the exported C functions and classes
// that a host reaches carry TORVEL_API.
#define TORVEL_API __attribute__((visibility("default")))
