#pragma once

// Symbols of libvq are hidden unless marked; what the session code calls carries VQ_API.
#define VQ_API __attribute__((visibility("default")))
