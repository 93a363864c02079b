#pragma once

#include <torvel/export.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Size-checked fill and compare. Every refused call sets errno to EINVAL (22), reaches the
// constraint handler with its message and returns 22; 0 means done.
using safe_memory_constraint_handler = void (*)(const char* message, void* pointer, int error);
using safe_memory_log_hook = void (*)(const char* format, va_list args);

// The fill is never optimised away, so it can wipe secrets.
TORVEL_API int memset_s(void* s, size_t smax, int c, size_t n);
TORVEL_API int memcmp_s(const void* s1, size_t s1max, const void* s2, size_t n, int32_t* diff);

// Returns the previous handler; a null handler restores the default one.
TORVEL_API safe_memory_constraint_handler set_safe_memory_constraint_handler(safe_memory_constraint_handler handler);
// Logs "DATA INCONSISTENCY/DATA CORRUPTION: (<error>) <message>" at level 1.
TORVEL_API void safe_memory_default_constraint_handler(const char* message, void* pointer, int error);
// Raises a constraint for a message directly.
TORVEL_API int safe_memory_constraint(const char* message);
// Lines above the set level are dropped; without a hook they go to standard error.
TORVEL_API void safe_memory_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
TORVEL_API int safe_memory_set_log(int level, safe_memory_log_hook hook);
