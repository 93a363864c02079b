#pragma once

#include <torvel/export.h>

#include <cstdint>

namespace torvel {

// The module entry: run with reason 1 when the library is loaded and 0 when it is
// unloaded. Loading starts no thread and opens nothing.
enum : uint32_t { DLL_PROCESS_DETACH = 0, DLL_PROCESS_ATTACH = 1, DLL_THREAD_ATTACH = 2, DLL_THREAD_DETACH = 3 };

// Always 1 (TRUE). An unknown reason is logged as a failed check.
TORVEL_API int DllMain(void* module, uint32_t reason, void* reserved);
// The base address of the loaded library, recorded by the attach.
TORVEL_API void* ModuleHandle();

}  // namespace torvel
