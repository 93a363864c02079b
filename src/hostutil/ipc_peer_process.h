#pragma once

#include <cstdint>
#include <string>

namespace dvoutil::ipc_detail {

// A pidfd on the other side's process, taken when it was checked, so that a later look at
// the process (the peer watch) cannot meet another process that reused the pid.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Opens a pidfd on `processId`, then checks through it that the process is ours, runs
    // a program named `name` and has not ended since. False leaves nothing open.
    static bool check(const std::u16string& name, uint32_t processId, PeerProcess& out);

    bool isOpen() const { return mFd >= 0; }
    // True while the process the pidfd names still runs.
    bool isAlive() const;
    uint32_t processId() const { return mProcessId; }
    // A close-on-exec duplicate of the pidfd for a watch of its own, or -1.
    int duplicate() const;

private:
    int mFd = -1;
    uint32_t mProcessId = 0;
};

}  // namespace dvoutil::ipc_detail
