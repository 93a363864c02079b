#pragma once

// A BIO that turns whatever OpenSSL prints into it (BIO_printf, ERR_print_errors) into
// error-level log lines "str=...". It is a sink only: reading from it fails.

#include <openssl/bio.h>

class CCmBioErrorTrace {
public:
    static constexpr const char* kName = "CM_ERRTRACE_BIO";

    // A new BIO of this kind, or null. The method is made at the first call and kept for
    // the life of the process.
    static BIO* NewBio();
    // The type index of the method: a source/sink index of its own, so that it never
    // passes for one of OpenSSL's BIO types. -1 when the method could not be made.
    static int Type();

    static int BIO_write(BIO* bio, const char* data, int length);
    static int BIO_read(BIO* bio, char* data, int length);

private:
    struct MethodInfo {
        int type = -1;
        BIO_METHOD* method = nullptr;
    };
    static const MethodInfo& Method();
    static MethodInfo MakeMethod();
    static int Puts(BIO* bio, const char* text);
    static long Ctrl(BIO* bio, int cmd, long num, void* ptr);
    static int Create(BIO* bio);
    static int Destroy(BIO* bio);
};
