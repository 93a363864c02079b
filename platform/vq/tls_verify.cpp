/*
 * Builds the client's TLS context and judges a server's certificate after the handshake instead of
 * during it. For one connection the order is Prepare, the handshake, Decide, then HoldDecision
 * once Decide has passed; PrefillTlsInput, when needed, comes before the handshake. Prepare's
 * callback records the first chain error, Decide turns it into a result or finds the host's
 * admission, and HoldDecision carries that outcome over to later handshakes. New connections share
 * the current context, which is swapped as a whole when the CA file changes.
 */
#include "vq/tls_verify.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "dorn/trace.h"
#include "vq/cert_store.h"
#include "vq/net_result.h"

namespace vq {

namespace asio = boost::asio;

namespace {

// The mutex guards the other fields. Once loaded is true, set by the first ClientTlsContext or
// SetTlsCaFile, the environment is not read again.
struct ContextHolder {
    std::mutex mutex;
    std::shared_ptr<asio::ssl::context> current;
    std::string caFile;
    bool loaded = false;
};

ContextHolder& holder()
{
    static ContextHolder* h = new ContextHolder;
    return *h;
}

// A CA file that cannot be loaded sets aResult to CM_ERROR_INVALID_ARG, but a context is still
// returned, so callers need no null check.
std::shared_ptr<asio::ssl::context> MakeContext(const std::string& aCaFile, CmResult& aResult)
{
    aResult = CM_OK;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (!aCaFile.empty()) {
        ctx->load_verify_file(aCaFile, ec);
        if (ec) {
            DORN_ERROR_TRACE("ClientTlsContext, cannot load the CA file " << aCaFile << ": " << ec.message());
            aResult = CM_ERROR_INVALID_ARG;
        }
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

// Upper-case hex of the certificate's SHA-256, high half of each byte first: 0x3A gives "3A", and
// 32 bytes give 64 characters. An empty text means the digest failed.
std::string Fingerprint(X509* aCert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(aCert, EVP_sha256(), md, &length)) return {};
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[md[i] >> 4];
        text += digits[md[i] & 0xF];
    }
    return text;
}

std::string PemOf(X509* aCert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    std::string text;
    if (PEM_write_bio_X509(bio, aCert)) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        // The data pointer leads into the BIO's own memory, so the text is copied out before
        // BIO_free.
        if (length > 0) text.assign(data, size_t(length));
    }
    BIO_free(bio);
    return text;
}

bool IsIpLiteral(const std::string& aHost)
{
    unsigned char buf[16];
    return ::inet_pton(AF_INET, aHost.c_str(), buf) == 1 || ::inet_pton(AF_INET6, aHost.c_str(), buf) == 1;
}

}  // namespace

std::shared_ptr<asio::ssl::context> ClientTlsContext()
{
    ContextHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.loaded) {
        h.loaded = true;
        if (const char* file = std::getenv("TORVEL_CA_FILE")) h.caFile = file;
        CmResult ignored;
        h.current = MakeContext(h.caFile, ignored);
    }
    return h.current;
}

CmResult SetTlsCaFile(const std::string& aPath)
{
    CmResult rv = CM_OK;
    // Built before the lock is taken, so reading the file does not hold up callers of
    // ClientTlsContext.
    auto ctx = MakeContext(aPath, rv);
    ContextHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.loaded = true;
    h.caFile = aPath;
    h.current = ctx;  // streams made before keep the context they were made with
    return rv;
}

// Several OpenSSL codes fold into one result: a self-signed leaf and a missing issuer both give
// CM_ERROR_CERT_INVALID_CA. Codes not listed become CM_ERROR_CERT_INVALID, so only X509_V_OK
// yields CM_OK.
CmResult MapVerifyError(long aError)
{
    switch (aError) {
    case X509_V_OK:
        return CM_OK;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CM_ERROR_CERT_DATE_INVALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return CM_ERROR_CERT_CN_INVALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
        return CM_ERROR_CERT_INVALID_CA;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
        return CM_ERROR_CERT_REV_UNKNOWN;
    case X509_V_ERR_CERT_REVOKED:
        return CM_ERROR_CERT_REVOKED;
    default:
        return CM_ERROR_CERT_INVALID;
    }
}

void CTlsVerifyState::Prepare(asio::ssl::stream<asio::ip::tcp::socket>& aStream, const std::string& aHost)
{
    SSL* ssl = aStream.native_handle();
    // An address is matched against the certificate's IP entries and sends no SNI, which carries
    // DNS names only.
    if (IsIpLiteral(aHost)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), aHost.c_str());
    } else if (!aHost.empty()) {
        SSL_set_tlsext_host_name(ssl, aHost.c_str());
        SSL_set1_host(ssl, aHost.c_str());
    }
    aStream.set_verify_mode(asio::ssl::verify_peer);
    // The callback holds a plain pointer to this state, which must stay in place until
    // HoldDecision installs another callback.
    aStream.set_verify_callback([this](bool aPreverified, asio::ssl::verify_context& aCtx) {
        // OpenSSL may call this several times for one chain; the test on firstError keeps a later
        // failure from overwriting the first.
        if (!aPreverified && firstError == X509_V_OK) {
            X509_STORE_CTX* store = aCtx.native_handle();
            firstError = X509_STORE_CTX_get_error(store);
            errorDepth = X509_STORE_CTX_get_error_depth(store);
        }
        return true;  // decided after the handshake
    });
}

CmResult CTlsVerifyState::Decide(asio::ssl::stream<asio::ip::tcp::socket>& aStream, const std::string& aHost,
                                 uint32_t& aCertId)
{
    SSL* ssl = aStream.native_handle();
    // The recorded error comes first; OpenSSL's own result is used when the callback saw no
    // failure.
    long error = firstError != X509_V_OK ? firstError : SSL_get_verify_result(ssl);
    // This call returns a reference of our own, which X509_free below gives back.
    X509* leaf = SSL_get1_peer_certificate(ssl);
    if (!leaf) return CM_ERROR_CERT_INVALID;
    CmResult rv = MapVerifyError(error);
    if (rv != CM_OK) {
        std::string fingerprint = Fingerprint(leaf);
        // An admission is looked up by host and fingerprint together, and turns the failure into
        // CM_OK. aCertId is written only in the other branch, where the certificate is stored.
        if (CCmCertificateStore::Instance().IsAdmitted(aHost, fingerprint)) {
            DORN_INFO_TRACE("CTlsVerifyState::Decide, admitted by the host's decision, host=" << aHost);
            admitted = fingerprint;
            rv = CM_OK;
        } else {
            aCertId = CCmCertificateStore::Instance().Add(PemOf(leaf), aHost, fingerprint);
            DORN_WARNING_TRACE("CTlsVerifyState::Decide, verification failed, x509=" << error << " depth=" << errorDepth
                                                                                  << " result=" << rv << " host=" << aHost
                                                                                  << " id=" << aCertId);
        }
    }
    X509_free(leaf);
    return rv;
}

}  // namespace vq

namespace vq {

void CTlsVerifyState::HoldDecision(asio::ssl::stream<asio::ip::tcp::socket>& aStream) const
{
    // Takes the place of Prepare's callback, which accepts every certificate. The fingerprint is
    // captured by value, so the stream may outlive this state.
    aStream.set_verify_callback([fingerprint = admitted](bool aPreverified, asio::ssl::verify_context& aCtx) {
        if (aPreverified) return true;
        if (fingerprint.empty()) return false;
        // Any failing step of the chain: what counts is the leaf the decision was about.
        X509* leaf = X509_STORE_CTX_get0_cert(aCtx.native_handle());
        // The leaf is only borrowed from the store context, so it is not freed here.
        return leaf && Fingerprint(leaf) == fingerprint;
    });
}

CmResult PrefillTlsInput(asio::ssl::stream<asio::ip::tcp::socket>& aStream, const std::string& aBytes)
{
    SSL* ssl = aStream.native_handle();
    BIO* engine = SSL_get_rbio(ssl);
    BIO* front = BIO_new(BIO_f_buffer());
    if (!engine || !front) {
        // BIO_free accepts null, so this covers both a missing engine and a failed allocation.
        BIO_free(front);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    // The buffer takes a copy of aBytes, so the string need not outlive the call. The added
    // reference to engine belongs to the new chain: SSL_set0_rbio releases the one the SSL object
    // held for reading, and without the extra one the chain would point to a BIO it does not own.
    if (BIO_set_buffer_read_data(front, const_cast<char*>(aBytes.data()), static_cast<long>(aBytes.size())) <= 0 ||
        !BIO_up_ref(engine)) {
        BIO_free(front);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    // The engine's own BIO stays behind the buffer; the SSL object drops its read
    // reference to it and holds the chain instead.
    BIO_push(front, engine);
    SSL_set0_rbio(ssl, front);
    return CM_OK;
}

}  // namespace vq
