/*
 * Holds a process-wide table that swaps one port for another, filled from an environment setting
 * on first use and changeable afterwards. One mutex guards the table; texts are parsed into a
 * local map first, so a bad entry leaves the table as it was.
 */
#include "vq/port_map.h"

#include <cstdlib>
#include <sstream>

#include "dorn/trace.h"

namespace vq {

namespace {

bool ParsePort(const std::string& aText, uint16_t& aPort)
{
    if (aText.empty() || aText.size() > 5) return false;
    uint32_t value = 0;
    for (char c : aText) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
    }
    // Five digits can still reach 99999, hence the upper check; 0 is no usable port.
    if (value == 0 || value > 65535) return false;
    aPort = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

CCmPortMap& CCmPortMap::Instance()
{
    // Not deleted, so it stays usable while other static objects are destroyed.
    static CCmPortMap* instance = new CCmPortMap;
    return *instance;
}

CCmPortMap::CCmPortMap()
{
    if (const char* text = std::getenv("TORVEL_VQ_PORT_MAP")) {
        if (!Load(text)) DORN_WARNING_TRACE("CCmPortMap, ignoring TORVEL_VQ_PORT_MAP=" << text);
    }
}

uint16_t CCmPortMap::Map(uint16_t aPort)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(aPort);
    // One step only: a result that is itself a key is not mapped again.
    return it == m_map.end() ? aPort : it->second;
}

void CCmPortMap::Set(uint16_t aFrom, uint16_t aTo)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map[aFrom] = aTo;
}

void CCmPortMap::Remove(uint16_t aFrom)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map.erase(aFrom);
}

void CCmPortMap::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map.clear();
}

bool CCmPortMap::Parse(const std::string& aText, std::map<uint16_t, uint16_t>& aEntries)
{
    std::map<uint16_t, uint16_t> entries;
    std::stringstream in(aText);
    std::string entry;
    while (std::getline(in, entry, ',')) {
        // Empty entries are skipped, so an empty text is valid and yields an empty map.
        if (entry.empty()) continue;
        size_t eq = entry.find('=');
        uint16_t from = 0, to = 0;
        if (eq == std::string::npos || !ParsePort(entry.substr(0, eq), from) || !ParsePort(entry.substr(eq + 1), to))
            return false;
        // For a repeated port the last entry wins.
        entries[from] = to;
    }
    aEntries = std::move(entries);
    return true;
}

bool CCmPortMap::Load(const std::string& aText)
{
    std::map<uint16_t, uint16_t> entries;
    if (!Parse(aText, entries)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map = std::move(entries);
    return true;
}

}  // namespace vq
