// Stand-in for the data-transport lookup until the session's data road provides it.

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

}  // namespace _NEWCS_
