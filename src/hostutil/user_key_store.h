#pragma once

// The user's key folder as the utility layer sees it: where it is (the setting
// TORVEL_DVO_KEY_DIR, else the XDG data folder), and key files loaded or made there with
// every refusal and failure logged under "DVOUtility". Key bytes are never logged.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dvoutil::detail {

// The folder of this process's key files (the setting is read once); empty when none.
std::string keyDirectory();

// Points keyDirectory() elsewhere for its lifetime (tests and fuzzers).
class ScopedKeyDirectory {
public:
    explicit ScopedKeyDirectory(std::string directory);
    ~ScopedKeyDirectory();
    ScopedKeyDirectory(const ScopedKeyDirectory&) = delete;
    ScopedKeyDirectory& operator=(const ScopedKeyDirectory&) = delete;

private:
    std::optional<std::string> m_previous;
};

// Reads the key file `name`. With `make`, a file that is absent is made from make()'s bytes
// first (which are wiped afterwards); a file that another process made meanwhile is read
// instead. 0 on success, else an errno value: ENOENT when absent (and not made), EACCES
// when the folder or file was refused. `method` names the caller in the log lines.
int loadKeyFile(const char* method, std::string_view name, const std::function<std::string()>& make,
                std::string& out);

// Logs a key file whose bytes are not a key of the expected kind; the file stays.
void logUnusableKeyFile(const char* method, std::string_view name);

}  // namespace dvoutil::detail
