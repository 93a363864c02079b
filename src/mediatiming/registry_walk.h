#pragma once

#include <cstdint>
#include <map>

// Calls fn(key, value) for every entry in ascending key order. The walk steps on by key
// rather than by iterator, so a sink that re-enters its controller from inside fn and
// inserts or erases entries (the one being visited included) never leaves it on a dead
// iterator; entries inserted behind the current key are visited too.
template <class Value, class Fn>
void WalkRegistry(std::map<uint32_t, Value>& registry, Fn&& fn)
{
    for (auto it = registry.begin(); it != registry.end();) {
        const uint32_t key = it->first;
        fn(key, it->second);
        it = registry.upper_bound(key);
    }
}
