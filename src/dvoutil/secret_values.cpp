#include "dvoutil/secret_values.h"

#include <mutex>

#include "dorn/string.h"

namespace dvoutil::detail {

namespace {
// Registration and scrubbing may run on different threads, so the values sit behind a
// lock. Never destroyed: a scrub during unload still finds them.
struct SecretValues {
    std::mutex mutex;
    CCmString a;
    CCmString b;
};

SecretValues& values()
{
    static SecretValues* const instance = new SecretValues;
    return *instance;
}
}  // namespace

void storeSecretValues(std::string_view a, std::string_view b)
{
    auto& v = values();
    std::lock_guard lock(v.mutex);
    if (!a.empty()) v.a = a;
    if (!b.empty()) v.b = b;
}

std::string secretValueA()
{
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.a;
}

std::string secretValueB()
{
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.b;
}

}  // namespace dvoutil::detail
