#pragma once

#include <torvel/play_controller.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "dorn/mutex.h"

// The process-wide registry of playback sinks, one per session type. Register, UnRegister
// and SetInfo hold one recursive mutex, also while a sink runs; a sink may call back in
// on the same thread (unregistering itself or others included).
class CMmPlayController : public IMmPlayController {
public:
    // The process's controller, made on first use; null once it was destroyed at exit.
    static CMmPlayController* GetInstance();

    // A private controller (tests); only GetInstance() makes the process's one.
    CMmPlayController() = default;
    ~CMmPlayController() override;
    CMmPlayController(const CMmPlayController&) = delete;
    CMmPlayController& operator=(const CMmPlayController&) = delete;

    CmResult Register(IMmPlaySink* sink, uint32_t sessionType, uint32_t revision) override;
    CmResult UnRegister(uint32_t sessionType) override;
    CmResult SetInfo(uint32_t infoType, uint32_t parameter, uint32_t sessionType, void* content) override;
    CmResult IsSupported(uint32_t value) override;

protected:
    // The controller is a function-local static that lives until process exit: a host's
    // last release must not delete it.
    void OnReferenceDestory() override;

private:
    struct Entry {
        IMmPlaySink* sink;  // not owned, may be null
        uint32_t sessionType;
    };

    CCmMutexThreadRecursive m_Mutex;
    std::map<uint32_t, Entry> m_Sinks;

    static std::atomic<CMmPlayController*> s_pInstance;
};
