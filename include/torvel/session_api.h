#pragma once

// The library's exported C entry points: the host's log sink, the pump of the transport
// library's main thread, its cleanup, the browser and HTTP proxy settings handed on to the
// transport library, and the small SSR and AB functions.
//
// None of them throws. The host calls them from one thread, the transport library's main
// thread (the one it pumps with MmVqHeartBeat).

#include <torvel/export.h>

#include <cstdint>

namespace dvoutil {
class ILogSink;
}
// The host's proxy authentication side, declared by the transport library (vq).
class ICmHttpProxyNotification;
class IMmClientSession;
class IMmClientSessionSink;

extern "C" {

// Creates a session of the type for the host's sink into *session: 0. Plain (split 0), the
// session runs on the calling thread. Split, the host gets a thread proxy: the session
// runs on the library's session thread and the callbacks come on the main thread, inside
// MmVqHeartBeat; a second split session of a type already running is refused
// (0x46004001). 0x46004006 for a null session argument or when nothing could be made.
TORVEL_API int MMCreateClientSession(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session,
                                     int split) noexcept;
// Destroys the session in *session and clears it: 0. A split session is closed on its
// thread first; when that fails (called on the session thread) it stays, *session stays
// set and the result is 0x46004001. 0x46004006 for a null argument or session.
TORVEL_API int MMDestroyClientSession(uint8_t type, IMmClientSession** session) noexcept;

// Installs the host's sink for every logger and names the default logger "MCS". The sink
// must be owned by a std::shared_ptr; one that is not is refused with an error line. Null
// keeps the sink installed before.
TORVEL_API void MMSetClientSessionLogger(dvoutil::ILogSink* logger) noexcept;

// Runs one heartbeat of the transport library's main thread. Only on that thread: called
// elsewhere it runs nothing and logs an error line (at most one per interval).
TORVEL_API void MmVqHeartBeat() noexcept;
// Stops the transport library's user task threads; the next heartbeat looks the main
// thread up again.
TORVEL_API void MmVqCleanup() noexcept;

// Passed to the transport library unchanged; its result.
TORVEL_API int MmSetBrowserType(uint32_t type) noexcept;
// Hands the proxy credentials to the transport library (neither value is logged); bSave
// goes no further. Always 0.
TORVEL_API int MmSetHttpProxyUsernameAndPassword(const char* aUserName, const char* aPassword,
                                                 uint32_t bSave) noexcept;
// Registers (null: unregisters) the host's proxy notification; the object stays the
// host's and must outlive its registration. Always 0.
TORVEL_API int MmRegisterHttpProxyNotifaction(ICmHttpProxyNotification* aNotification) noexcept;

// Always 0.
TORVEL_API int MmStartSSR() noexcept;
// Always 0x46004001.
TORVEL_API int MmStopSSR() noexcept;

// Stores two values for the host to read back; nothing else in the library reads them.
TORVEL_API void SetABStatus(bool started, uint32_t bufferSize) noexcept;
TORVEL_API bool GetABStarted() noexcept;
TORVEL_API uint32_t GetABBufferSize() noexcept;

}  // extern "C"
