/*
 * Creates URL objects and HTTP client channels and hands each out with one reference for the
 * caller. Channel creation checks the URL pointer and then goes to the installed network backend;
 * the implementation here builds a CCmHttpClientChannel. Out parameters are cleared first, so a
 * failed call leaves a null pointer behind.
 */
#include "vq/channel_manager.h"

#include <new>

#include "dorn/trace.h"
#include "vq/http_client_channel.h"
#include "vq/http_url.h"
#include "vq/net_backend.h"

CCmChannelManager* CCmChannelManager::Instance()
{
    // Never deleted, so the pointer stays valid even while other static objects are destroyed at
    // exit.
    static CCmChannelManager* manager = new CCmChannelManager;
    return manager;
}

CmResult CCmChannelManager::CreateUrl(CCmHttpUrl*& aUrl, const CCmString& aText)
{
    aUrl = nullptr;
    auto* url = new (std::nothrow) CCmHttpUrl;
    if (!url) return CM_ERROR_OUT_OF_MEMORY;
    CmResult rv = url->Init(aText);
    if (rv != CM_OK) {
        // No reference has been taken yet, so a plain delete ends the object.
        delete url;
        // The text is not traced: it may carry a ticket.
        DORN_WARNING_TRACE("CCmChannelManager::CreateUrl, not an http or https URL, length=" << aText.size());
        return rv;
    }
    url->AddReference();
    aUrl = url;
    return CM_OK;
}

CmResult CCmChannelManager::CreateChannelHttpClient(ICmChannelHttpClient*& aChannel, CCmHttpUrl* aUrl,
                                                    uint32_t aFlag)
{
    aChannel = nullptr;
    if (!aUrl) return CM_ERROR_NULL_POINTER;
    return vq::NetBackend().CreateChannelHttpClient(aChannel, *aUrl, aFlag);
}

namespace vq {

CmResult INetBackend::CreateChannelHttpClient(ICmChannelHttpClient*& aChannel, const CCmHttpUrl& aUrl,
                                              uint32_t aFlag)
{
    aChannel = nullptr;
    auto* channel = new (std::nothrow) CCmHttpClientChannel(aUrl, aFlag);
    if (!channel) return CM_ERROR_OUT_OF_MEMORY;
    channel->AddReference();
    aChannel = channel;
    return CM_OK;
}

}  // namespace vq
