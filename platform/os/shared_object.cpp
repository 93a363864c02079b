#include "os/shared_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace dorn {

namespace {

// glibc keeps shm_open objects as files here; the name check and the sweep look at it.
constexpr const char* kShmDir = "/dev/shm";
// A name can go away between open and lock (a closer or sweeper unlinked it); the opener
// then starts over on the new object. A few turns are plenty.
constexpr int kAttempts = 16;
// How long an opener waits for another process to finish initialising a new object.
constexpr std::chrono::seconds kInitialiseLimit{5};


bool NameRefersTo(const std::string& full, dev_t dev, ino_t ino)
{
    struct stat st{};
    std::string path = std::string(kShmDir) + full;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return st.st_dev == dev && st.st_ino == ino;
}

bool Acceptable(const struct stat& st, size_t size, const SharedObject::Policy& policy)
{
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_uid != policy.ownerUid) return false;
    // No group or other bit, whatever the policy's mode says, and nothing beyond it.
    if ((st.st_mode & 077) != 0 || (st.st_mode & 0777 & ~policy.mode) != 0) return false;
    return st.st_size == 0 || static_cast<size_t>(st.st_size) == size;
}

}  // namespace

SharedObject::Policy SharedObject::Policy::ThisUser()
{
    const uid_t user = ::geteuid();
    return Policy{0600, static_cast<uint32_t>(user), "u" + std::to_string(static_cast<unsigned long>(user)) + "."};
}

SharedObject::~SharedObject()
{
    Close();
}

bool SharedObject::ValidName(std::string_view name, const Policy& policy)
{
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return !policy.prefix.empty() && policy.prefix.size() + name.size() <= NAME_MAX;
}

std::string SharedObject::FullName(std::string_view name, const Policy& policy)
{
    return "/" + policy.prefix + std::string(name);
}

SharedObject::Status SharedObject::Open(std::string_view name, size_t size, bool create,
                                        const std::function<void(void*)>& initialise, const Policy& policy)
{
    Close();
    if (!ValidName(name, policy) || size == 0) return Status::BadName;
    std::string full = FullName(name, policy);
    for (int i = 0; i < kAttempts; ++i) {
        bool retry = false;
        Status status = Attempt(full, size, create, initialise, policy, retry);
        if (!retry) return status;
    }
    return Status::Failed;
}

SharedObject::Status SharedObject::Attempt(const std::string& full, size_t size, bool create,
                                           const std::function<void(void*)>& initialise,
                                           const Policy& policy, bool& retry)
{
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = ::shm_open(full.c_str(), flags, static_cast<mode_t>(policy.mode & 0700));
    if (fd < 0) {
        if (errno == ENOENT && !create) return Status::Missing;
        return errno == EACCES || errno == ELOOP ? Status::Refused : Status::Failed;
    }
    auto fail = [&](Status status) {
        ::close(fd);
        return status;
    };
    // Users hold the object shared for as long as they map it; the exclusive lock is only
    // ever held for a moment: by the one creator that sizes and initialises a new object,
    // by a closer that finds itself last, by the sweep. An object of size 0 has no users.
    const auto giveUp = std::chrono::steady_clock::now() + kInitialiseLimit;
    struct stat st{};
    bool fresh = false;
    for (;;) {
        if (::fstat(fd, &st) != 0) return fail(Status::Failed);
        if (!Acceptable(st, size, policy)) return fail(Status::Refused);
        if (st.st_size != 0) {
            if (::flock(fd, LOCK_SH) != 0) return fail(Status::Failed);
            break;
        }
        // Not made yet: only a creator may size and initialise it.
        if (!create) return fail(Status::Missing);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (::fstat(fd, &st) != 0) return fail(Status::Failed);
            fresh = st.st_size == 0;
            if (!fresh && ::flock(fd, LOCK_SH) != 0) return fail(Status::Failed);
            break;
        }
        // Another creator is initialising it right now.
        if (std::chrono::steady_clock::now() > giveUp) return fail(Status::Failed);
        std::this_thread::yield();
    }
    if (!NameRefersTo(full, st.st_dev, st.st_ino)) {
        retry = true;
        return fail(Status::Failed);
    }
    if (!fresh && static_cast<size_t>(st.st_size) != size) return fail(Status::Refused);
    if (fresh && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(Status::Failed);
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return fail(Status::Failed);
    if (fresh) {
        if (initialise) initialise(view);
        // Downgrading drops the lock for a moment; a closer may unlink the name in that
        // gap, so the name is checked once more under the shared lock.
        if (::flock(fd, LOCK_SH) != 0 || !NameRefersTo(full, st.st_dev, st.st_ino)) {
            ::munmap(view, size);
            retry = true;
            return fail(Status::Failed);
        }
    }
    m_fd = fd;
    m_view = view;
    m_size = size;
    m_full = full;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return fresh ? Status::Created : Status::Opened;
}

void SharedObject::Close()
{
    if (m_view) ::munmap(m_view, m_size);
    m_view = nullptr;
    m_size = 0;
    if (m_fd < 0) return;
    // Nobody else holds it: this was the last user. Only a holder of the exclusive lock
    // can unlink this object, so the name checked here cannot change before the unlink.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0 && NameRefersTo(m_full, m_dev, m_ino))
        ::shm_unlink(m_full.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_full.clear();
}

size_t SharedObject::SweepStale(std::initializer_list<std::string_view> suffixes, const Policy& policy)
{
    if (policy.prefix.empty()) return 0;
    DIR* dir = ::opendir(kShmDir);
    if (!dir) return 0;
    const std::string& prefix = policy.prefix;
    size_t removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name.substr(0, prefix.size()) != prefix) continue;
        bool ours = false;
        for (std::string_view suffix : suffixes)
            ours = ours || (name.size() > suffix.size() &&
                            name.substr(name.size() - suffix.size()) == suffix);
        if (!ours) continue;
        std::string full = "/" + std::string(name);
        int fd = ::shm_open(full.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) continue;
        struct stat st{};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 &&
            st.st_uid == policy.ownerUid && NameRefersTo(full, st.st_dev, st.st_ino) &&
            ::shm_unlink(full.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace dorn
