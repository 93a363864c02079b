#include "vq/cert_store.h"

#include "dorn/trace.h"

namespace vq {

CCmCertificateStore& CCmCertificateStore::Instance()
{
    static CCmCertificateStore* store = new CCmCertificateStore;
    return *store;
}

uint32_t CCmCertificateStore::Add(const std::string& aPem, const std::string& aHost, const std::string& aFingerprint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t id = m_dwNextId++;
    if (m_dwNextId == 0 || m_dwNextId == 0xFFFFFFFFu) m_dwNextId = 1;
    if (m_entries.size() >= kMaxEntries) m_entries.erase(m_entries.begin());
    m_entries[id] = Entry{aPem, aHost, aFingerprint};
    return id;
}

CCmString CCmCertificateStore::GetCertificate(uint32_t aId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(aId);
    return it == m_entries.end() ? CCmString() : CCmString(it->second.pem);
}

CmResult CCmCertificateStore::SetActionForCert(const std::string& aPem, int aDecision)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The latest failure that presented this certificate names its host.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->second.pem != aPem || aPem.empty()) continue;
        auto key = std::make_pair(it->second.host, it->second.fingerprint);
        if (aDecision == CERT_ACTION_CANCEL) return CM_OK;
        if (aDecision == CERT_ACTION_REJECT) {  // withdrawn for every host it was admitted for
            for (auto a = m_admitted.begin(); a != m_admitted.end();)
                a = a->second == key.second ? m_admitted.erase(a) : std::next(a);
        } else {
            m_admitted.insert(key);
        }
        DORN_INFO_TRACE("CCmCertificateStore::SetActionForCert, decision=" << aDecision << " host=" << key.first);
        return CM_OK;
    }
    return CM_ERROR_NOT_FOUND;
}

bool CCmCertificateStore::IsAdmitted(const std::string& aHost, const std::string& aFingerprint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_admitted.count({aHost, aFingerprint}) != 0;
}

void CCmCertificateStore::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_admitted.clear();
}

}  // namespace vq

CCmString GetCertificate(uint32_t aId) { return vq::CCmCertificateStore::Instance().GetCertificate(aId); }

CmResult SetActionForCert(const CCmString& aCertificate, int aDecision)
{
    return vq::CCmCertificateStore::Instance().SetActionForCert(aCertificate, aDecision);
}
