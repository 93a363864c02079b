#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "vq/vq_export.h"

namespace vq {

// Ports the library dials in place of the ones asked for, so that tests, the simulator
// and the demo reach their servers unprivileged on loopback (443 -> 14443). Read once
// from the setting TORVEL_VQ_PORT_MAP ("443=14443,80=8080"); changeable through the API.
class VQ_API CCmPortMap {
public:
    static CCmPortMap& Instance();

    uint16_t Map(uint16_t aPort);
    void Set(uint16_t aFrom, uint16_t aTo);
    void Remove(uint16_t aFrom);
    void Clear();
    // Replaces the map with the entries of a setting text; false (map unchanged) when an
    // entry is not "port=port" with both ports in 1..65535.
    bool Load(const std::string& aText);
    // The entries of a setting text, by the rules of Load; false when one is unusable.
    static bool Parse(const std::string& aText, std::map<uint16_t, uint16_t>& aEntries);

private:
    CCmPortMap();
    std::mutex m_mutex;
    std::map<uint16_t, uint16_t> m_map;
};

}  // namespace vq
