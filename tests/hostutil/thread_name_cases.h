#pragma once

// Thread names and what the kernel's 15 bytes keep of them, cut at a character boundary.

#include <string>

namespace threadnametest {

struct Case {
    std::string name;
    std::string kept;
};

inline const Case kCases[] = {
    {"fifteen-bytes-x", "fifteen-bytes-x"},
    {"sixteen-bytes-xy", "sixteen-bytes-x"},
    {"fourteen-bytes\xC3\xB6", "fourteen-bytes"},                          // ö would need bytes 15 and 16
    {"thirteen-byte\xC3\xB6", "thirteen-byte\xC3\xB6"},                    // ö fits exactly
    {"twelve-bytes\xE2\x82\xAC\xE2\x82\xAC", "twelve-bytes\xE2\x82\xAC"},  // one € of three bytes
    {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
     "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
};

}  // namespace threadnametest
