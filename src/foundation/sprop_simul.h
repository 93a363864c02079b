#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <string>

#include "dorn/result.h"

// One simulcast source as an SDP parameter line describes it:
// "<source id> <simulcast id> <payload type> max-mbps=..;max-fs=..;max-fps=..".
struct TORVEL_API MediaSpropSimulInfo {
    uint8_t m_byPayloadType = 0;
    uint8_t m_bySourceId = 0;
    uint8_t m_bySimulId = 0;
    uint32_t m_dwMaxFs = 0;
    std::string m_strMaxMbps;
    std::string m_strMaxFs;
    std::string m_strMaxFps;
};

class TORVEL_API CMediaSpropSimulHelper {
public:
    // 0 when every part was found; CM_ERROR_NOT_FOUND (and an error line) at the first
    // part missing, with the parts before it already stored.
    static CmResult Parse(std::string line, MediaSpropSimulInfo& info);
    // The text after the first occurrence of `key`, up to the next ";" or the end.
    static std::string ParamValue(std::string text, std::string key);
    // 0 up to 60, 1 up to 240, 2 up to 920, else 3.
    static int MaxFsToLevel(int maxFs);
    // The decimal number at the start (blanks skipped, optional sign); 0 when there is
    // none; the int's limit when it is out of range.
    static int StringToInt(std::string text);
};
