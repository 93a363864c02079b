#pragma once

#include <cstdint>

#include "dorn/result.h"
#include "dorn/string.h"
#include "vq/vq_export.h"

class CCmHttpUrl;
class ICmChannelHttpClient;

// The process's maker of URLs and HTTP client channels. The channels connect through the
// connection manager, so a test's network backend (vq/net_backend.h) serves them too.
class VQ_API CCmChannelManager {
public:
    // The manager, valid for the life of the process.
    static CCmChannelManager* Instance();

    // 0 and a URL holding one reference for the caller, or CM_ERROR_INVALID_ARG for a
    // text that is no http or https URL (control bytes and blanks anywhere included).
    CmResult CreateUrl(CCmHttpUrl*& aUrl, const CCmString& aText);
    // 0 and a channel holding one reference for the caller. The channel keeps its own
    // copy of the URL as it is now (port included). aFlag is kept for the caller.
    CmResult CreateChannelHttpClient(ICmChannelHttpClient*& aChannel, CCmHttpUrl* aUrl, uint32_t aFlag = 0);

private:
    CCmChannelManager() = default;
};
