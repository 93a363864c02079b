/*
 * Builds the BIO method table once, on first use, and makes BIOs from it that keep no data of
 * their own. OpenSSL reaches the static callbacks through that table: Puts measures its text and
 * passes it to BIO_write, which sends one log line per non-empty call. Method runs MakeMethod
 * under a function-local static, so NewBio and Type see the same result, a failed one included.
 */
#include "security/bio_error_trace.h"

#include <openssl/bio.h>

#include <cstring>
#include <string_view>

#include "foundation/session_log.h"

CCmBioErrorTrace::MethodInfo CCmBioErrorTrace::MakeMethod() {
    MethodInfo info;
    const int index = BIO_get_new_index();
    // Every failure returns info with its defaults, type -1 and a null method, which NewBio turns
    // into a null BIO.
    if (index < 0) return info;
    const int type = index | BIO_TYPE_SOURCE_SINK;
    BIO_METHOD* method = BIO_meth_new(type, kName);
    if (method == nullptr) return info;
    if (BIO_meth_set_write(method, &CCmBioErrorTrace::BIO_write) != 1 ||
        BIO_meth_set_read(method, &CCmBioErrorTrace::BIO_read) != 1 ||
        BIO_meth_set_puts(method, &CCmBioErrorTrace::Puts) != 1 ||
        BIO_meth_set_ctrl(method, &CCmBioErrorTrace::Ctrl) != 1 ||
        BIO_meth_set_create(method, &CCmBioErrorTrace::Create) != 1 ||
        BIO_meth_set_destroy(method, &CCmBioErrorTrace::Destroy) != 1) {
        BIO_meth_free(method);
        return info;
    }
    info.type = type;
    info.method = method;
    return info;
}

const CCmBioErrorTrace::MethodInfo& CCmBioErrorTrace::Method() {
    // Made once and kept: BIOs made from it may live until the process ends.
    static const MethodInfo info = MakeMethod();
    return info;
}

BIO* CCmBioErrorTrace::NewBio() {
    const BIO_METHOD* method = Method().method;
    return method != nullptr ? BIO_new(method) : nullptr;
}

int CCmBioErrorTrace::Type() { return Method().type; }

int CCmBioErrorTrace::BIO_write(BIO* /*bio*/, const char* data, int length) {
    // Also covers Puts with null text, which arrives here with length 0.
    if (data == nullptr || length <= 0) return 0;
    // The view is bounded by length because the data need not end in a zero byte.
    TV_LOG(3, "CCmBioErrorTrace::BIO_write", "str=" << std::string_view(data, static_cast<size_t>(length)));
    return length;
}

int CCmBioErrorTrace::Puts(BIO* bio, const char* text) {
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    return BIO_write(bio, text, static_cast<int>(length));
}

int CCmBioErrorTrace::BIO_read(BIO* /*bio*/, char* /*data*/, int /*length*/) {
    TV_CHECK_FAILED("CCmBioErrorTrace::BIO_read", "!\"CCmBioErrorTrace::BIO_read\"");
    return -1;
}

long CCmBioErrorTrace::Ctrl(BIO* bio, int cmd, long num, void* /*ptr*/) {
    switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, static_cast<int>(num));
        return 0;
    // Nothing is buffered, so a flush has no work and reports success.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int CCmBioErrorTrace::Create(BIO* bio) {
    BIO_set_data(bio, nullptr);
    BIO_clear_flags(bio, ~0);
    // OpenSSL refuses to write to a BIO whose init flag is not set.
    BIO_set_init(bio, 1);
    return 1;
}

int CCmBioErrorTrace::Destroy(BIO* bio) {
    if (bio == nullptr) return 0;
    // Without the close flag the BIO's state is left as it is.
    if (BIO_get_shutdown(bio) != 0) {
        BIO_set_data(bio, nullptr);
        BIO_clear_flags(bio, ~0);
        BIO_set_init(bio, 0);
    }
    return 1;
}
