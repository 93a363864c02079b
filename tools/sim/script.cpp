/*
 * Holds what a test has staged: the answers, settings, PDU rules and refusals that the servers ask
 * for while they run, next to helpers that build the address bodies. Setters and takers share one
 * mutex, and settings go out as copies, so a change reaches a server only at its next call. The
 * Take methods use up what they hand out, so each call counts.
 */
#include "sim/script.h"

namespace sim {

std::string McsBody(const std::string& aHost, uint16_t aPort, uint16_t aSequence)
{
    return "http://" + aHost + ":" + std::to_string(aPort) + "/mcs?sequenceid=" + std::to_string(aSequence);
}

std::string DmzBody(const std::string& aEncryptedAddress, uint16_t aSequence)
{
    return "http://" + aEncryptedAddress + "/mcs?&DMZ=1&sequenceid=" + std::to_string(aSequence);
}

std::string GatewayBody(const std::string& aHost, uint16_t aPort, uint16_t aSequence, const std::string& aGateway,
                        uint16_t aGatewayPort, int aServerType)
{
    // Server type 1 selects the first flag; every other value gets the second.
    return McsBody(aHost, aPort, aSequence) + "&SSLGateway=" + aGateway + ":" + std::to_string(aGatewayPort) +
           (aServerType == 1 ? "&VINTU=1" : "&SPA=1");
}

std::string RedirectBody(const std::string& aHost, uint16_t aPort)
{
    return "http://" + aHost + ":" + std::to_string(aPort) + "/mcc?sequenceid=0";
}

void Script::QueueMcc(MccAnswer aAnswer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mcc.push_back(std::move(aAnswer));
}

void Script::SetDefaultMcc(MccAnswer aAnswer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultMcc = std::move(aAnswer);
}

void Script::SetMccFullFrom(int aRequest, int aStatus)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fullFrom = aRequest;
    m_fullStatus = aStatus;
}

void Script::SetMccForPath(const std::string& aPath, MccAnswer aAnswer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mccByPath[aPath] = std::move(aAnswer);
}

// A full answer comes first, then the queue, then the answer for the path, then the default.
// Queued answers are used once and ignore the path; the last two repeat.
MccAnswer Script::NextMccAnswer(int aRequestNumber, const std::string& aPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero or less switches this off. With 3, requests 1 and 2 are answered normally and the third
    // onwards are full, leaving the queue untouched.
    if (m_fullFrom > 0 && aRequestNumber >= m_fullFrom) {
        MccAnswer full;
        full.status = m_fullStatus;
        full.body = "full";
        return full;
    }
    if (m_mcc.empty()) {
        auto byPath = m_mccByPath.find(aPath);
        return byPath == m_mccByPath.end() ? m_defaultMcc : byPath->second;
    }
    MccAnswer next = std::move(m_mcc.front());
    m_mcc.pop_front();
    return next;
}

void Script::SetMcs(const McsSettings& aSettings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mcs = aSettings;
    // New settings start a new count, so the full number of rejections applies again.
    m_joinsRejected = 0;
}

void Script::SetData(const DataSettings& aSettings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = aSettings;
}

DataSettings Script::Data()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
}

McsSettings Script::Mcs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mcs;
}

void Script::SetRule(uint8_t aType, PduRule aRule)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules[aType] = std::move(aRule);
}

void Script::ClearRules()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
}

PduRule Script::TakeRule(uint8_t aType)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_rules.find(aType);
    if (it == m_rules.end()) return {};
    // Copied before the count drops, so the caller sees the count as it was and the copy outlives
    // the erase.
    PduRule rule = it->second;
    // A count of 2 serves two PDUs and then the rule is gone; 0 or less never runs out.
    if (it->second.count > 0 && --it->second.count == 0) m_rules.erase(it);
    return rule;
}

bool Script::TakeJoinRejection(uint32_t& aCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once the rejections are used up, aCode is left unchanged.
    if (m_joinsRejected >= m_mcs.rejectCount) return false;
    ++m_joinsRejected;
    aCode = m_mcs.rejectCode;
    return true;
}

void Script::SetGateway(const GatewaySettings& aSettings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateway = aSettings;
    // Refusals are counted afresh for each gateway setup, as join rejections are in SetMcs.
    m_gatewayRefused = 0;
}

GatewaySettings Script::Gateway()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gateway;
}

bool Script::TakeGatewayRefusal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gatewayRefused >= m_gateway.refuseCount) return false;
    ++m_gatewayRefused;
    return true;
}

}  // namespace sim
