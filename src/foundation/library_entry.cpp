/*
 * Records where the library is loaded and keeps one redirect address for the whole process. On
 * load, onLoad creates the address holder and passes the module base through DllMain into
 * g_module, where ModuleHandle reads it. The RedirectMccAddress methods share the holder and take
 * its mutex for each access.
 */
#include "foundation/library_entry.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "foundation/redirect_mcc.h"
#include "foundation/session_log.h"

namespace torvel {

namespace {

// Constant-initialized, so the null is in place before onLoad runs and no later initializer
// overwrites the stored handle.
std::atomic<void*> g_module{nullptr};

struct SavedRedirect {
    std::mutex mutex;
    CCmString address;
};

// Never destroyed: a session that outlives the static destructors still finds it.
SavedRedirect& savedRedirect()
{
    static SavedRedirect* const instance = new SavedRedirect;
    return *instance;
}

// Looks up the loaded object that contains DllMain's own address; dladdr returns 0 when it finds
// none, and the handle is then null.
void* thisModule()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DllMain), &info) == 0) return nullptr;
    return info.dli_fbase;
}

__attribute__((constructor)) void onLoad()
{
    savedRedirect();
    DllMain(thisModule(), DLL_PROCESS_ATTACH, nullptr);
}

// Detach leaves g_module as it is, so ModuleHandle keeps returning the base during unloading.
__attribute__((destructor)) void onUnload() { DllMain(g_module.load(), DLL_PROCESS_DETACH, nullptr); }

}  // namespace

int DllMain(void* module, uint32_t reason, void*)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // Thread notifications do not exist here; the module handle is all there is to keep.
        g_module.store(module);
        break;
    case DLL_PROCESS_DETACH:
    case DLL_THREAD_ATTACH:
    case DLL_THREAD_DETACH:
        break;
    default:
        SessionLogFailedCheck("DllMain", 31, "FALSE");
        break;
    }
    return 1;
}

void* ModuleHandle() { return g_module.load(); }

void RedirectMccAddress::Save(std::string_view address)
{
    auto& saved = savedRedirect();
    std::lock_guard lock(saved.mutex);
    saved.address = address;
}

void RedirectMccAddress::Clear()
{
    auto& saved = savedRedirect();
    std::lock_guard lock(saved.mutex);
    saved.address.clear();
}

// The returned string is constructed before the lock is released.
CCmString RedirectMccAddress::Get()
{
    auto& saved = savedRedirect();
    std::lock_guard lock(saved.mutex);
    return saved.address;
}

// Locks separately from Get, so another thread can save or clear the address between the two
// calls.
bool RedirectMccAddress::IsEmpty()
{
    auto& saved = savedRedirect();
    std::lock_guard lock(saved.mutex);
    return saved.address.empty();
}

}  // namespace torvel
