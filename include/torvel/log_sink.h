#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <memory>
#include <string>

namespace dvoutil {

// The host's log sink. The library holds it by a shared pointer and hands it every line:
// level (0 debug, 1 info, 2 warning, 3 error), the tag of the logger and the text. write
// may be called from any thread, usually with no lock of the logger held; while lines
// buffered before the sink existed are replayed it runs under the buffer lock, so it may
// log again on the same thread but must not wait for another thread that logs.
class TORVEL_API ILogSink : public std::enable_shared_from_this<ILogSink> {
public:
    virtual ~ILogSink() = default;
    virtual void write(uint32_t level, const std::string& tag, const std::string& text) = 0;
};

}  // namespace dvoutil
