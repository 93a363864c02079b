// Stand-ins for the data-transport lookup and the silent leave until the session's data
// and leave roads provide them.

#include "session/client_session.h"
#include "transport/data_transport_proxy.h"

namespace _NEWCS_ {

CMmDataTransportProxy* CMmClientSession::GetDataTptByAppDataType(uint32_t appDataType)
{
    if (m_lstDataTpt.empty()) return nullptr;
    for (CMmDataTransportProxy* proxy : m_lstDataTpt) {
        if (proxy && proxy->GetAppDataType() == appDataType) return proxy;
    }
    TV_LOG_THIS(3, "CMmClientSession::GetDataTptByAppDataType",
                m_lstDataTpt.size() << ", AppType: " << m_app_data_type);
    return nullptr;
}

int CMmClientSession::SilentLeave(uint32_t)
{
    return 0;
}

}  // namespace _NEWCS_
