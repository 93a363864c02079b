/*
 * Takes a simulcast parameter line apart into numeric ids and textual limits. Parse reads three
 * blank-separated numbers from the front, then looks up the named parameters with ParamValue, and
 * stops at the first missing part through Missing. StringToInt does the number conversions.
 */
#include "foundation/sprop_simul.h"

#include <sstream>

#include "foundation/session_log.h"

namespace {

constexpr const char* kParse = "CMediaSpropSimulHelper::Parse";

CmResult Missing(const char* message)
{
    TV_LOG(3, kParse, message);
    return CM_ERROR_NOT_FOUND;
}

}  // namespace

int CMediaSpropSimulHelper::StringToInt(std::string text)
{
    std::istringstream in(text);
    int value = 0;
    in >> std::dec >> value;
    // On overflow the stream stores the limit itself; anything else that failed is 0.
    return value;
}

std::string CMediaSpropSimulHelper::ParamValue(std::string text, std::string key)
{
    // In "max-mbps=108000;max-fs=3600", the key "max-fs=" gives "3600". The key must include its
    // "=", or the sign becomes part of the value.
    size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    size_t start = at + key.size();
    size_t end = text.find(';', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int CMediaSpropSimulHelper::MaxFsToLevel(int maxFs)
{
    // The bounds are exclusive: 60 gives 0, 61 gives 1 and 3600 gives 3.
    if (maxFs < 61) return 0;
    if (maxFs < 241) return 1;
    if (maxFs < 921) return 2;
    return 3;
}

CmResult CMediaSpropSimulHelper::Parse(std::string line, MediaSpropSimulInfo& info)
{
    size_t first = line.find(' ');
    if (first == std::string::npos) return Missing("can not find source id.");
    // The cast keeps the low 8 bits, so 257 is stored as 1.
    info.m_bySourceId = static_cast<uint8_t>(StringToInt(line.substr(0, first)));

    size_t second = first + 1 < line.size() ? line.find(' ', first + 1) : std::string::npos;
    if (second == std::string::npos) return Missing("can not find Sprop Simul Id.");
    info.m_bySimulId = static_cast<uint8_t>(StringToInt(line.substr(first + 1, second - first - 1)));

    // For "1 2 97 max-mbps=..." the blanks are at 1, 3 and 6, so the payload type is the 2
    // characters from index 4. A blank must follow it.
    size_t third = second + 1 < line.size() ? line.find(' ', second + 1) : std::string::npos;
    if (third == std::string::npos) return Missing("can not find payload type.");
    info.m_byPayloadType = static_cast<uint8_t>(StringToInt(line.substr(second + 1, third - second - 1)));

    // Each lookup searches the whole line, so the parameters may come in any order. An empty value
    // counts as missing.
    std::string mbps = ParamValue(line, "max-mbps=");
    if (mbps.empty()) return Missing("can not find max-mbps.");
    info.m_strMaxMbps = mbps;

    std::string fs = ParamValue(line, "max-fs=");
    if (fs.empty()) return Missing("can not find max-fs.");
    info.m_strMaxFs = fs;
    info.m_dwMaxFs = static_cast<uint32_t>(StringToInt(fs));

    std::string fps = ParamValue(line, "max-fps=");
    if (fps.empty()) return Missing("can not find max-fps.");
    info.m_strMaxFps = fps;
    return CM_OK;
}
