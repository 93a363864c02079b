/*
 * Keeps small files in a folder private to the effective user, creating and reading them through
 * descriptors. Each operation opens and checks the folder first, then works relative to that
 * descriptor, so a later rename of the path cannot switch folders midway. Reading checks the
 * opened file before taking its bytes. Creating writes a temporary file in the same folder and
 * hard-links it to the final name, so readers never meet a half-written file. Outcomes travel as a
 * KeyFileResult holding a status with either an errno or a reason.
 */
#include "os/user_key_files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace dorn {
namespace {

constexpr const char* kNotDirectory = "not a directory";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kSymbolicLink = "a symbolic link";
constexpr const char* kNotOwned = "not owned by the user";
constexpr const char* kOpenToOthers = "open to group or others";

KeyFileResult Ok() { return {KeyFileStatus::kOk, 0, ""}; }
KeyFileResult Failed(int error) { return {KeyFileStatus::kFailed, error, ""}; }
// The result stores the bare pointer, so reason must outlive it; the constants above are string
// literals and do.
KeyFileResult Refused(const char* reason) { return {KeyFileStatus::kRefused, 0, reason}; }

// Sole owner of a file descriptor, with -1 for none. Copying is disabled because two owners would
// close the same number twice, the second time perhaps hitting a descriptor opened since.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void Reset(int fd)
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and reports whether the close went well (it may report a write error).
    bool Close()
    {
        const int fd = m_fd;
        // Cleared before the close, so the destructor does not close the number again, whatever
        // the close reports.
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Owner and mode rules shared by the folder and its files.
const char* CheckOwnerAndMode(const struct stat& st)
{
    if (st.st_uid != ::geteuid()) return kNotOwned;
    // One such bit is enough to refuse: 0600 passes, 0640 does not.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return kOpenToOthers;
    return nullptr;
}

// The name must be a single component inside the folder. A zero byte is refused because the system
// calls would see only the part before it.
bool ValidName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Opens the folder and checks it; on failure the descriptor is -1 and result says why.
int OpenDirectory(const std::string& directory, KeyFileResult& result)
{
    if (directory.empty() || directory.find('\0') != std::string::npos) {
        result = Failed(EINVAL);
        return -1;
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT counts as absent, the one outcome that lets PrepareKeyDirectory create
        // folders.
        result = errno == ENOENT ? KeyFileResult{KeyFileStatus::kAbsent, 0, ""}
                 : errno == ENOTDIR ? Refused(kNotDirectory)
                                    : Failed(errno);
        return -1;
    }
    // The check is made on the open descriptor, so it holds for the very folder that the caller
    // goes on to use.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result = Failed(errno);
        ::close(fd);
        return -1;
    }
    const char* reason = S_ISDIR(st.st_mode) ? CheckOwnerAndMode(st) : kNotDirectory;
    if (reason != nullptr) {
        result = Refused(reason);
        ::close(fd);
        return -1;
    }
    result = Ok();
    return fd;
}

// Each missing component is made 0700; existing ones are left as they are.
int MakeDirectories(const std::string& directory)
{
    // The search starts at 1 to skip a leading slash. "/a/b" makes "/a", then "/a/b" when no slash
    // is left.
    for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        const std::string prefix = directory.substr(0, slash);
        // EEXIST is no error: the component was there before, or another process made it just now.
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) return 0;
    }
}

std::string TempName()
{
    // The counter separates threads, the process id separates processes. The random part only
    // lowers the chance of meeting a leftover name, so zero will do when RAND_bytes fails.
    static std::atomic<uint32_t> counter{0};
    uint32_t random = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) random = 0;
    char text[64];
    std::snprintf(text, sizeof text, ".new-%ld-%u-%08x", static_cast<long>(::getpid()), counter.fetch_add(1),
                  random);
    return text;
}

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take only part: if 60 of 100 bytes go out, the next round offers the
        // remaining 40.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string DefaultKeyDirectory()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/torvel/keys";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    return std::string(home) + "/.local/share/torvel/keys";
}

KeyFileResult PrepareKeyDirectory(const std::string& directory)
{
    KeyFileResult result;
    int fd = OpenDirectory(directory, result);
    if (result.status == KeyFileStatus::kAbsent) {
        if (const int error = MakeDirectories(directory)) return Failed(error);
        // The new folder passes the same checks as an existing one. If it is still absent, the
        // caller gets ENOENT as a failure.
        fd = OpenDirectory(directory, result);
    }
    if (fd >= 0) ::close(fd);
    if (result.status == KeyFileStatus::kAbsent) return Failed(ENOENT);
    return result;
}

KeyFileResult ReadKeyFile(const std::string& directory, std::string_view name, std::string& out, size_t maxBytes)
{
    // Emptied first and filled only by the final swap, so out stays empty on each failure.
    out.clear();
    if (!ValidName(name)) return Failed(EINVAL);
    KeyFileResult result;
    Descriptor dir(OpenDirectory(directory, result));
    if (dir.get() < 0) return result;

    // O_NONBLOCK: a FIFO put in place of the file must not hang the reader.
    Descriptor file(::openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return {KeyFileStatus::kAbsent, 0, ""};
        if (errno == ELOOP) return Refused(kSymbolicLink);
        return Failed(errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Failed(errno);
    if (!S_ISREG(st.st_mode)) return Refused(kNotRegular);
    if (const char* reason = CheckOwnerAndMode(st)) return Refused(reason);
    // The negative test comes before the cast, which would turn such a size into a huge one.
    // Checking before the allocation keeps the buffer within maxBytes.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) return Failed(EFBIG);

    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before the cleanup calls can change it. The partly filled buffer is
            // wiped because it may already hold key bytes.
            const int error = n < 0 ? errno : EIO;  // shorter than fstat said
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return Failed(error);
        }
        got += static_cast<size_t>(n);
    }
    out.swap(bytes);
    return Ok();
}

KeyFileResult CreateKeyFile(const std::string& directory, std::string_view name, std::string_view bytes)
{
    if (!ValidName(name)) return Failed(EINVAL);
    KeyFileResult result;
    Descriptor dir(OpenDirectory(directory, result));
    // kAbsent speaks of a file, so a missing folder is reported here as a failure with ENOENT.
    if (dir.get() < 0) return result.status == KeyFileStatus::kAbsent ? Failed(ENOENT) : result;

    std::string temp;
    Descriptor file;
    // Only a name collision is retried, at most eight times; other errors end the call at once.
    for (int attempt = 0; attempt < 8 && file.get() < 0; ++attempt) {
        temp = TempName();
        file.Reset(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR));
        if (file.get() < 0 && errno != EEXIST) return Failed(errno);
    }
    if (file.get() < 0) return Failed(EEXIST);

    // The umask may take bits away, never add them; owner read and write are needed.
    int error = 0;
    // The bytes are synced before the link below, so the final name does not appear ahead of its
    // contents. The first failing step skips the rest.
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0 || !WriteAll(file.get(), bytes) || ::fsync(file.get()) != 0)
        error = errno != 0 ? errno : EIO;
    // An earlier error is kept, as it is nearer the cause.
    if (!file.Close() && error == 0) error = errno;
    // Linking fails when the name exists: the file appears whole, and never replaces one.
    if (error == 0 && ::linkat(dir.get(), temp.c_str(), dir.get(), std::string(name).c_str(), 0) != 0) error = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    // This EEXIST comes from linkat, as temporary name collisions have returned above.
    if (error == EEXIST) return {KeyFileStatus::kExists, 0, ""};
    if (error != 0) return Failed(error);
    ::fsync(dir.get());
    return Ok();
}

}  // namespace dorn
