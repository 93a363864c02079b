#include "hostutil/ipc_meta_package.h"

#include <iterator>

namespace dvoutil {

std::string metaCommandFlagToString(uint16_t flags)
{
    static constexpr const char* kNames[] = {"Fragment|",         "LastFragment|", "JsonPayload|", "BinaryPayload|",
                                             "ResponseRequired|", "Request|",      "Response|",    "Sensitive|"};
    std::string out = "ipcMetaCommandFlag:";
    for (size_t bit = 0; bit < std::size(kNames); ++bit)
        if (flags & (1u << bit)) out += kNames[bit];
    return out;
}

}  // namespace dvoutil
