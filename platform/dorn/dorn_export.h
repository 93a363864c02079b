#pragma once

// Symbols of libdorn are hidden unless marked; classes and functions that other
// libraries or hosts call carry DORN_API.
#define DORN_API __attribute__((visibility("default")))
