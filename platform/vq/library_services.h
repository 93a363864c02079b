#pragma once

// Small services the session code asks of the platform libraries by number or flag.

#include <cstdint>

#include "vq/vq_export.h"

class ACmThread;

// The server type the session reports (1 for the "Vintu" client); kept for the library.
VQ_API void SetServerType_VQ(uint32_t aType);
VQ_API uint32_t GetServerType_VQ();

// The thread object of a thread number (the thread manager's type of that number), or
// null when no such thread was made.
VQ_API ACmThread* GetThread(uint32_t aNumber);
