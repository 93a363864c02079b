/*
 * Keeps one sink per session type and passes play information to them: a registration is announced
 * to the other sinks, and SetInfo delivers to the one sink it addresses. The sinks are called with
 * the recursive mutex held, so a callback may re-enter on the same thread while other threads
 * wait.
 */
#include "mediatiming/play_controller.h"

#include "foundation/session_log.h"
#include "mediatiming/registry_walk.h"

namespace {

using Guard = CCmMutexGuardT<CCmMutexThreadRecursive>;

}  // namespace

std::atomic<CMmPlayController*> CMmPlayController::s_pInstance{nullptr};

CMmPlayController* CMmPlayController::GetInstance()
{
    // Thread-safe initialisation; destroyed at process exit.
    static CMmPlayController instance;
    // The initialiser runs once, after the instance is built. Later calls do not store the pointer
    // again, so the null written by the destructor stays.
    static const bool published = [] {
        s_pInstance.store(&instance, std::memory_order_release);
        return true;
    }();
    (void)published;
    return s_pInstance.load(std::memory_order_acquire);
}

CMmPlayController::~CMmPlayController()
{
    {
        Guard guard(m_Mutex);
        m_Sinks.clear();
    }
    CMmPlayController* self = this;
    // Clears the published pointer only if it names this object; destroying another instance
    // leaves it alone.
    s_pInstance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void CMmPlayController::OnReferenceDestory()
{
    // The instance has static storage, so deleting it on the last release would be invalid.
    TV_LOG_THIS(2, "CMmPlayController::OnReferenceDestory", "last reference released, the controller stays");
}

CmResult CMmPlayController::Register(IMmPlaySink* sink, uint32_t sessionType, uint32_t revision)
{
    TV_LOG_THIS(1, "CMmPlayController::Register",
                "SessionType " << sessionType << " Sink " << static_cast<const void*>(sink) << " Rev " << revision);
    Guard guard(m_Mutex);
    if (m_Sinks.count(sessionType) != 0) {
        TV_LOG_THIS(2, "CMmPlayController::Register",
                    "session " << sessionType << " has registered, pSink " << static_cast<const void*>(sink));
    }
    // A second registration replaces the earlier sink. The entry is stored before the walk, so a
    // notified sink can already reach the new type through SetInfo.
    m_Sinks[sessionType] = Entry{sink, sessionType};
    // Tell the others of the new type. A sink may unregister itself or others meanwhile;
    // each entry is read afresh when the walk reaches it.
    WalkRegistry(m_Sinks, [&](uint32_t type, Entry& entry) {
        if (type == sessionType || entry.sink == nullptr) return;
        entry.sink->OnPlayInfo(MM_PLAY_INFO_SESSION_REGISTERED, sessionType, nullptr);
    });
    return CM_OK;
}

CmResult CMmPlayController::UnRegister(uint32_t sessionType)
{
    TV_LOG_THIS(1, "CMmPlayController::UnRegister", "SessionType " << sessionType);
    Guard guard(m_Mutex);
    m_Sinks.erase(sessionType);
    return CM_OK;
}

CmResult CMmPlayController::SetInfo(uint32_t infoType, uint32_t parameter, uint32_t sessionType, void* content)
{
    if (content == nullptr) {
        TV_CHECK_FAILED("CMmPlayController::SetInfo", "pContent");
        return CM_ERROR_FAILURE;
    }
    Guard guard(m_Mutex);
    auto it = m_Sinks.find(sessionType);
    if (it == m_Sinks.end()) return CM_ERROR_FAILURE;
    // The pointer is copied out because the callback may unregister this type, which erases the
    // entry and invalidates the iterator.
    IMmPlaySink* sink = it->second.sink;
    if (sink == nullptr) {
        TV_LOG_THIS(3, "CMmPlayController::SetInfo", "pSink is NULL");
        return CM_ERROR_FAILURE;
    }
    sink->OnPlayInfo(infoType, parameter, content);
    return CM_OK;
}

CmResult CMmPlayController::IsSupported(uint32_t value) { return value == 1 ? CM_OK : CM_ERROR_FAILURE; }

CmResult MmCreatePlayController(IMmPlayController** controller)
{
    if (controller == nullptr) return CM_ERROR_FAILURE;
    *controller = CMmPlayController::GetInstance();
    return *controller != nullptr ? CM_OK : CM_ERROR_FAILURE;
}
