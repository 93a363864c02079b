#pragma once

// Process globals behind the exported entry points (include/torvel/session_api.h). The
// host calls the exports from one thread; the globals are atomics all the same, so that a
// host calling from elsewhere meets a refusal, never a torn value.

#include <atomic>
#include <cstdint>

class ACmThread;

namespace torvel::api {
class ISessionManager;
}

// The main thread as the first successful heartbeat found it; cleared by MmVqCleanup.
extern std::atomic<ACmThread*> s_pMainThread;
extern std::atomic<bool> g_bABStarted;
extern std::atomic<uint32_t> g_nABBufferSize;

// Sessions made by MMCreateClientSession and not yet destroyed: 0 when none lives.
extern std::atomic<uint32_t> g_dwCreateCount;
// The plain way's manager: made by the first plain creation, deleted by the destroy that
// leaves it empty.
extern std::atomic<torvel::api::ISessionManager*> g_pPlainManager;

namespace torvel::api {

// Whether a split session of this type was created and not yet destroyed.
bool IsSplitTypeLive(uint8_t type);

// A heartbeat called off the main thread logs its failed check at most once in this
// time (dorn clock), so that a host pumping from the wrong thread does not flood its log.
constexpr int64_t kWrongThreadLogIntervalMillis = 10'000;

}  // namespace torvel::api
