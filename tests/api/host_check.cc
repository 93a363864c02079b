// A host as hosts are built: the public headers, the platform root for the transport
// library's proxy notification, and the shared library. It reaches every entry point by
// its plain name.

#include <torvel/log_sink.h>
#include <torvel/session_api.h>

#include <cstdio>
#include <memory>
#include <string>

#include "vq/proxy_support.h"

namespace {

// Counts into plain ints that main reads directly once the calls it checks have returned.
class HostSink final : public dvoutil::ILogSink {
public:
    void write(uint32_t, const std::string& tag, const std::string& text) override
    {
        // The tag has to match as well as the text, so the count shows that the line arrived with
        // a sink already installed.
        if (text.find("MMSetClientSessionLogger logger = ") != std::string::npos && tag == "MCS")
            ++loggerLines;
        if (text.find("s3cret") != std::string::npos) ++leaks;
        ++lines;
    }
    int lines = 0;
    int loggerLines = 0;
    int leaks = 0;
};

class HostNotification final : public ICmHttpProxyNotification {
public:
    void OnProxyAuthenticationRequired(const CCmString&, uint16_t) override {}
};

int Fail(const char* what)
{
    std::fprintf(stderr, "host check: %s\n", what);
    return 1;
}

}  // namespace

int main()
{
    // The setter takes a raw pointer but keeps a sink only if a shared pointer owns it, hence
    // make_shared rather than a local object.
    auto sink = std::make_shared<HostSink>();
    MMSetClientSessionLogger(sink.get());
    if (sink->loggerLines != 1) return Fail("the sink did not hear its own installation");

    MmVqHeartBeat();
    MmVqHeartBeat();

    if (MmSetBrowserType(3) != 0) return Fail("MmSetBrowserType");
    if (MmSetHttpProxyUsernameAndPassword("host-user", "s3cret", 1) != 0) return Fail("credentials");
    // The notification lives on the stack, so it is unregistered by passing null before main
    // returns.
    HostNotification notification;
    if (MmRegisterHttpProxyNotifaction(&notification) != 0) return Fail("register");
    if (MmRegisterHttpProxyNotifaction(nullptr) != 0) return Fail("unregister");

    if (MmStartSSR() != 0) return Fail("MmStartSSR");
    // Even right after a successful start, the expected result of stopping is this nonzero code,
    // not 0.
    if (MmStopSSR() != 0x46004001) return Fail("MmStopSSR");
    SetABStatus(true, 4096);
    if (!GetABStarted() || GetABBufferSize() != 4096) return Fail("AB status");

    // Null sink and null session slot: both calls must come back with an error code rather than
    // touch the pointers.
    if (MMCreateClientSession(8, nullptr, nullptr, 0) != 0x46004006) return Fail("MMCreateClientSession");
    if (MMDestroyClientSession(8, nullptr) != 0x46004006) return Fail("MMDestroyClientSession");

    MmVqCleanup();
    // Beating after cleanup must still work, because the host may call the two in this order.
    MmVqHeartBeat();
    if (sink->leaks != 0) return Fail("a credential reached the log");
    if (sink->lines < 8) return Fail("too few lines");
    MMSetClientSessionLogger(nullptr);
    return 0;
}
