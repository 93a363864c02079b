/*
 * Maps an option id to the fixed text that goes with a null value for that option, and gives a
 * null pointer for ids without a text, so a caller has to test the result before printing it.
 */
#include "session/option_ids.h"

namespace _NEWCS_ {

const char* SessionOptionNullText(uint32_t option)
{
    switch (option) {
        case MM_SESSION_OPT_SKIP_MCC:
            return "skip mcc flag, null";
        case MM_SESSION_OPT_CONNECTION_TYPE:
            return "connection type, null";
        case MM_SESSION_OPT_MCC_HTTP:
            return "mcc http flag, null";
        case MM_SESSION_OPT_HYBRID:
            return "hybrid flag, null";
        case MM_SESSION_OPT_BO_SEQUENCE:
            return "bo_sequ_id, null";
        case MM_SESSION_OPT_SPA_LOCATION_ID:
            return "option spa_location_id value is NULL";
        case MM_SESSION_OPT_PROXY_GATEWAY:
            return "option proxy_ssl_gateway value is NULL";
        case MM_SESSION_OPT_REQUIRED_VERSION:
            return "Required VerInfo: Null";
        case MM_SESSION_OPT_CLIENT_VERSION:
            return "Client VerInfo: Null";
        case MM_SESSION_OPT_FEATURES:
            return "FeatrueInfo: Null";
        case MM_SESSION_OPT_RESERVE_INFO:
            return "RevedInfo: Null";
        case MM_SESSION_OPT_BO_SEQUENCE_ID:
            // The same text as for MM_SESSION_OPT_BO_SEQUENCE, because both ids stand for one
            // field.
            return "bo_sequ_id, null";
        case MM_SESSION_OPT_ROOM_FLAG:
            return "harvelon flag, null";
        case MM_SESSION_OPT_CERT_DECISION:
            return "certification flag, null";
        case MM_SESSION_OPT_FEATURE_TOGGLE:
            return "feature toggle: null";
        case MM_SESSION_OPT_ENABLE_CRC:
            return "CMmClientSession::SetOpt() m_dwOptEnableCRC: lpValue = null";
        // Also reached by id 6, which is for GetOpt. The texts above are string literals, so a
        // caller must not free what it gets.
        default:
            return nullptr;
    }
}

}  // namespace _NEWCS_
