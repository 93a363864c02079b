/*
 * Starts each integer setting at the no-value mark.
 */
#include "foundation/vrx_debug_config.h"

CVrxDebugConfig::CVrxDebugConfig()
{
    for (int& value : m_aValues) value = kInvalidValue;
}

CVrxDebugConfig::~CVrxDebugConfig() = default;
