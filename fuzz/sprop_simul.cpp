/*
 * Runs the parser, then the number, level and parameter helpers, on the raw input; results past
 * the parser's are ignored.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/sprop_simul.h"

// Any line parses or fails cleanly; a success has every parameter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    MediaSpropSimulInfo info;
    if (CMediaSpropSimulHelper::Parse(line, info) == CM_OK &&
        (info.m_strMaxMbps.empty() || info.m_strMaxFs.empty() || info.m_strMaxFps.empty()))
        std::abort();
    CMediaSpropSimulHelper::MaxFsToLevel(CMediaSpropSimulHelper::StringToInt(line));
    // The second argument is the line's own first half, 3 of 7 bytes.
    CMediaSpropSimulHelper::ParamValue(line, line.substr(0, size / 2));
    return 0;
}
