/*
 * Remembers certificates that were presented, with their host and fingerprint, and which host and
 * fingerprint pairs the user admitted. Add returns an id, GetCertificate hands out the text for
 * that id and marks it as shown, and SetActionForCert uses those marks to decide which host a
 * decision is for. One mutex guards both collections and the counters.
 */
#include "vq/cert_store.h"

#include "dorn/trace.h"

namespace vq {

CCmCertificateStore& CCmCertificateStore::Instance()
{
    // Never deleted, so it stays usable while other static objects are being destroyed at exit.
    static CCmCertificateStore* store = new CCmCertificateStore;
    return *store;
}

uint32_t CCmCertificateStore::Add(const std::string& aPem, const std::string& aHost, const std::string& aFingerprint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t id = m_dwNextId++;
    // After 0xFFFFFFFE is handed out the counter returns to 1, so wrapping yields neither 0 nor
    // 0xFFFFFFFF as an id.
    if (m_dwNextId == 0 || m_dwNextId == 0xFFFFFFFFu) m_dwNextId = 1;
    // Room is made before the insertion, so the new entry cannot be the one dropped. Admissions
    // are kept apart and survive this.
    if (m_entries.size() >= kMaxEntries) m_entries.erase(m_entries.begin());
    m_entries[id] = Entry{aPem, aHost, aFingerprint};
    return id;
}

CCmString CCmCertificateStore::GetCertificate(uint32_t aId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(aId);
    if (it == m_entries.end()) return CCmString();
    it->second.shown = ++m_qwShownCount;  // what the user is shown names the host of the decision
    return CCmString(it->second.pem);
}

CmResult CCmCertificateStore::SetActionForCert(const std::string& aPem, int aDecision)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The failure the user was shown this certificate for names the host.
    const Entry* shown = nullptr;
    const Entry* any = nullptr;
    bool oneHost = true;
    for (const auto& [id, entry] : m_entries) {
        if (aPem.empty() || entry.pem != aPem) continue;
        if (any && any->host != entry.host) oneHost = false;
        any = any ? any : &entry;
        // The latest showing wins: with one certificate shown for host a at 3 and host b at 5, the
        // decision goes to b. Zero means never shown.
        if (entry.shown && (!shown || entry.shown > shown->shown)) shown = &entry;
    }
    if (!any) return CM_ERROR_NOT_FOUND;
    if (aDecision == CERT_ACTION_CANCEL) return CM_OK;
    if (aDecision == CERT_ACTION_REJECT) {  // withdrawn for every host it was admitted for
        for (auto a = m_admitted.begin(); a != m_admitted.end();)
            a = a->second == any->fingerprint ? m_admitted.erase(a) : std::next(a);
        DORN_INFO_TRACE("CCmCertificateStore::SetActionForCert, rejected");
        return CM_OK;
    }
    // Without a showing, the host is clear only if all matching entries name the same one.
    const Entry* chosen = shown ? shown : (oneHost ? any : nullptr);
    if (!chosen) {
        DORN_WARNING_TRACE("CCmCertificateStore::SetActionForCert, never shown and presented by several hosts: "
                           "nothing admitted");
        return CM_ERROR_INVALID_ARG;
    }
    m_admitted.insert({chosen->host, chosen->fingerprint});
    DORN_INFO_TRACE("CCmCertificateStore::SetActionForCert, decision=" << aDecision << " host=" << chosen->host);
    return CM_OK;
}

bool CCmCertificateStore::IsAdmitted(const std::string& aHost, const std::string& aFingerprint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both parts must match, so admitting a certificate for one host does not admit it for
    // another.
    return m_admitted.count({aHost, aFingerprint}) != 0;
}

// The id and showing counters run on, so ids from before are not handed out again at once.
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
