#include "os/thread_name.h"

#include <pthread.h>

namespace dorn::os {

namespace {
constexpr size_t kMaxNameBytes = 15;

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

std::string ThreadNamePrefix(std::string_view name)
{
    if (name.size() <= kMaxNameBytes) return std::string(name);
    size_t length = kMaxNameBytes;
    // The byte after the cut starts a character, or the cut splits one: step back to
    // that character's lead byte.
    while (length > 0 && isContinuationByte(name[length])) --length;
    return std::string(name.substr(0, length));
}

int SetCurrentThreadName(std::string_view name)
{
    return ::pthread_setname_np(::pthread_self(), ThreadNamePrefix(name).c_str());
}

}  // namespace dorn::os
