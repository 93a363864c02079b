#pragma once

// Certificates of failed TLS connections and the host's decisions about them.
//
// A TLS connect whose verification fails keeps the peer's certificate under a new id
// (the connector's getExtId); GetCertificate gives its PEM text to show the user. A
// decision through SetActionForCert admits exactly that certificate (its SHA-256
// fingerprint) for the host it was presented by, never any other certificate or host.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "dorn/result.h"
#include "dorn/string.h"
#include "vq/vq_export.h"

namespace vq {

// Decisions of SetActionForCert: 1 is the user's cancel (nothing admitted), 0 rejects
// (every admission of that certificate is withdrawn), any other value admits it for the
// host it was shown to the user for: the host of the failure whose id GetCertificate
// last handed out with that text (or, when none was handed out, the one host of its
// failures). Admitting it for one host never admits it for another.
constexpr int CERT_ACTION_REJECT = 0;
constexpr int CERT_ACTION_CANCEL = 1;
constexpr int CERT_ACTION_ACCEPT = 2;

class VQ_API CCmCertificateStore {
public:
    static CCmCertificateStore& Instance();

    // Keeps a failed connection's certificate; returns its id (never 0 or -1).
    uint32_t Add(const std::string& aPem, const std::string& aHost, const std::string& aFingerprint);
    // The PEM text of the id, or empty.
    CCmString GetCertificate(uint32_t aId);
    // Applies the host's decision to the kept certificate with this PEM text.
    // CM_ERROR_NOT_FOUND when no failed connection presented it; CM_ERROR_INVALID_ARG for
    // an admission when it was never shown and several hosts presented it.
    CmResult SetActionForCert(const std::string& aPem, int aDecision);
    bool IsAdmitted(const std::string& aHost, const std::string& aFingerprint);
    void Clear();

private:
    struct Entry {
        std::string pem;
        std::string host;
        std::string fingerprint;
        uint64_t shown = 0;  // when GetCertificate last handed it out (0: never)
    };
    static constexpr size_t kMaxEntries = 64;

    std::mutex m_mutex;
    uint32_t m_dwNextId = 1;
    uint64_t m_qwShownCount = 0;
    std::map<uint32_t, Entry> m_entries;
    std::set<std::pair<std::string, std::string>> m_admitted;  // (host, fingerprint)
};

}  // namespace vq

// The utility-library services of the session code over the store above.
VQ_API CCmString GetCertificate(uint32_t aId);
VQ_API CmResult SetActionForCert(const CCmString& aCertificate, int aDecision);
