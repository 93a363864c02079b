#pragma once

// The playback controller: a process-wide registry of playback sinks, one per session
// type. Sinks already registered hear of each newly registered session type, and
// information addressed to a session type goes to that type's sink.

#include <torvel/export.h>

#include <cstdint>

#include "dorn/mutex.h"
#include "dorn/result.h"
#include "dorn/timer_delete.h"

// The info type with which registered sinks hear of a new session type (the parameter
// carries the type, the content is null).
constexpr uint32_t MM_PLAY_INFO_SESSION_REGISTERED = 0;

// Implemented by the host for each playback component. It may call the controller again
// from inside the call (on the same thread), unregistering itself included.
class TORVEL_API IMmPlaySink {
public:
    // The result is not used.
    virtual CmResult OnPlayInfo(uint32_t infoType, uint32_t parameter, void* content) = 0;
    virtual ~IMmPlaySink() = default;
};

// The process-wide controller. It lives until process exit: releasing a reference never
// deletes it.
class TORVEL_API IMmPlayController : public CCmReferenceControlTimerDeleteT<CCmMutexThread> {
public:
    // Always 0; a sink already registered for the type is replaced. The revision is only
    // logged.
    virtual CmResult Register(IMmPlaySink* sink, uint32_t sessionType, uint32_t revision) = 0;
    // Always 0.
    virtual CmResult UnRegister(uint32_t sessionType) = 0;
    // 0 when the type's sink was called; 0x46004001 for null content, an unregistered
    // type or a null sink.
    virtual CmResult SetInfo(uint32_t infoType, uint32_t parameter, uint32_t sessionType, void* content) = 0;
    // 0 for the value 1, else 0x46004001.
    virtual CmResult IsSupported(uint32_t value) = 0;
};

// The one controller of the process (made on the first call; no reference is taken).
// 0, or 0x46004001 for a null out-pointer.
extern "C" TORVEL_API CmResult MmCreatePlayController(IMmPlayController** controller);
