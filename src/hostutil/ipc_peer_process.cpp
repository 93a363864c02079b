#include "hostutil/ipc_peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <torvel/dvoutil/system_util.h>

#include <utility>

namespace dvoutil::ipc_detail {

namespace {

bool exited(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    // A pidfd turns readable when its process ends.
    return ::poll(&entry, 1, 0) != 0;
}

}  // namespace

PeerProcess::~PeerProcess()
{
    if (mFd >= 0) ::close(mFd);
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : mFd(std::exchange(other.mFd, -1)), mProcessId(std::exchange(other.mProcessId, 0))
{
}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept
{
    if (this != &other) {
        if (mFd >= 0) ::close(mFd);
        mFd = std::exchange(other.mFd, -1);
        mProcessId = std::exchange(other.mProcessId, 0);
    }
    return *this;
}

bool PeerProcess::check(const std::u16string& name, uint32_t processId, PeerProcess& out)
{
    if (processId == 0) return false;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0);
    if (fd < 0) return false;
    PeerProcess held;
    held.mFd = static_cast<int>(fd);
    held.mProcessId = processId;
    // The pid is looked at after the pidfd pins it: if the process is still there once the
    // look is done, the look was at the process the pidfd names.
    if (!SystemUtil::isPeerProcessValid(name, processId) || exited(held.mFd)) return false;
    out = std::move(held);
    return true;
}

int PeerProcess::duplicate() const { return mFd >= 0 ? ::fcntl(mFd, F_DUPFD_CLOEXEC, 0) : -1; }

bool PeerProcess::isAlive() const { return mFd >= 0 && !exited(mFd); }

}  // namespace dvoutil::ipc_detail
