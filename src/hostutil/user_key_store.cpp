/*
 * Loads key files from the user's key folder and makes them on request. loadKeyFile asks
 * keyDirectory for the folder and reads the file; if it is absent and a maker was given, it
 * prepares the folder, creates the file and reads it back. The outcomes of these steps pass
 * through report, which logs trouble and turns it into an errno value. The folder is the
 * mutex-guarded override when one is set, else a setting that is read once.
 */
#include "hostutil/user_key_store.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <mutex>

#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/scrub.h"
#include "dvoutil/to_string.h"
#include "hostutil/settings.h"
#include "os/user_key_files.h"

namespace dvoutil::detail {
namespace {

// A key file holds at most an RSA private key in PEM.
constexpr size_t kMaxKeyFileBytes = 16 * 1024;

std::mutex& overrideMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Shared state: use the reference only while holding overrideMutex(). No value means that the
// configured folder applies.
std::optional<std::string>& directoryOverride()
{
    static std::optional<std::string> directory;
    return directory;
}

const std::string& configuredDirectory()
{
    static const std::string directory = [] {
        std::string value = settings::load(settings::kKeyDirectory, settings::parseKeyDirectory);
        return value.empty() ? dorn::DefaultKeyDirectory() : value;
    }();
    return directory;
}

// Used for log lines only; the file calls take the folder and the name separately.
std::string pathOf(const std::string& directory, std::string_view name)
{
    return scrub(directory + "/" + std::string(name), 0);
}

// Logs what went wrong and gives the errno value the callers see.
int report(const char* method, const std::string& directory, std::string_view name, const dorn::KeyFileResult& result)
{
    using dorn::KeyFileStatus;
    const auto& logger = LoggerUtil::getLogger("DVOUtility");
    switch (result.status) {
    case KeyFileStatus::kOk:
    // kExists counts as success, so that loadKeyFile goes on to read the file another maker put
    // there.
    case KeyFileStatus::kExists: return 0;
    // Absence is not logged, since it is the normal answer before a key has been made.
    case KeyFileStatus::kAbsent: return ENOENT;
    case KeyFileStatus::kRefused:
        logger.error(LogItem(method), LogItem("key file refused"), LogItem(pathOf(directory, name), "path"),
                     LogItem(result.reason, "reason"));
        return EACCES;
    case KeyFileStatus::kFailed: break;
    }
    logger.error(LogItem(method), LogItem("key file failed"), LogItem(pathOf(directory, name), "path"),
                 LogItem(toString(result.error), "errorCode"));
    // A failure without an error number becomes EIO, because 0 would tell the caller that all went
    // well.
    return result.error != 0 ? result.error : EIO;
}

}  // namespace

std::string keyDirectory()
{
    {
        // The copy is made while the lock is held, and the block ends the lock before the setting
        // is read.
        std::lock_guard lock(overrideMutex());
        if (directoryOverride()) return *directoryOverride();
    }
    return configuredDirectory();
}

// Keeps the earlier override and puts it back at the end, so scopes can nest if they end in
// reverse order.
ScopedKeyDirectory::ScopedKeyDirectory(std::string directory)
{
    std::lock_guard lock(overrideMutex());
    m_previous = std::exchange(directoryOverride(), std::move(directory));
}

ScopedKeyDirectory::~ScopedKeyDirectory()
{
    std::lock_guard lock(overrideMutex());
    directoryOverride() = std::move(m_previous);
}

int loadKeyFile(const char* method, std::string_view name, const std::function<std::string()>& make, std::string& out)
{
    // Taken once, so every step below works on the same folder even if the override changes
    // meanwhile.
    const std::string directory = keyDirectory();
    if (directory.empty()) {
        LoggerUtil::getLogger("DVOUtility").error(LogItem(method), LogItem("no key folder: no home folder is known"));
        return ENOENT;
    }
    dorn::KeyFileResult result = dorn::ReadKeyFile(directory, name, out, kMaxKeyFileBytes);
    // Only absence leads on to making a key. A file that was refused or could not be read is
    // reported and never replaced.
    if (result.status != dorn::KeyFileStatus::kAbsent || !make) return report(method, directory, name, result);

    result = dorn::PrepareKeyDirectory(directory);
    if (result.ok()) {
        std::string bytes = make();
        if (bytes.empty()) {
            LoggerUtil::getLogger("DVOUtility").error(LogItem(method), LogItem("key not made"));
            return EIO;
        }
        result = dorn::CreateKeyFile(directory, name, bytes);
        // Runs whether or not the file was created. OPENSSL_cleanse is used because a plain
        // overwrite of memory about to be freed may be optimised away.
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    if (const int error = report(method, directory, name, result)) return error;
    // Ours or the one a concurrent maker linked first: both read what is on disk.
    return report(method, directory, name, dorn::ReadKeyFile(directory, name, out, kMaxKeyFileBytes));
}

void logUnusableKeyFile(const char* method, std::string_view name)
{
    LoggerUtil::getLogger("DVOUtility").error(LogItem(method), LogItem("key file unusable, left in place"),
                                              LogItem(pathOf(keyDirectory(), name), "path"));
}

}  // namespace dvoutil::detail
