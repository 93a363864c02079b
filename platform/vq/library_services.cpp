/*
 * Keeps an atomic server type and forwards thread lookups to the thread manager.
 */
#include "vq/library_services.h"

#include <atomic>

#include "vq/thread_manager.h"

namespace {
std::atomic<uint32_t> g_serverType{0};
}

void SetServerType_VQ(uint32_t aType) { g_serverType = aType; }

uint32_t GetServerType_VQ() { return g_serverType.load(); }

ACmThread* GetThread(uint32_t aNumber)
{
    // A larger number would turn negative as an int.
    if (aNumber > 0x7FFFFFFFu) return nullptr;
    return CCmThreadManager::Instance()->GetThread(static_cast<int>(aNumber));
}
