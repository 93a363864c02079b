#pragma once

// A private key folder for the fuzz targets of the payload encryption: a fresh temp dir
// whose "keys" subfolder is the process's key folder until the object goes.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "hostutil/user_key_store.h"

namespace fuzzsupport {

class TempKeyFolder {
public:
    explicit TempKeyFolder(const char* stem)
    {
        std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) m_root = pattern;
        m_scope = std::make_unique<dvoutil::detail::ScopedKeyDirectory>(keys());
    }
    ~TempKeyFolder()
    {
        m_scope.reset();
        std::error_code ignored;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
    }
    TempKeyFolder(const TempKeyFolder&) = delete;
    TempKeyFolder& operator=(const TempKeyFolder&) = delete;
    std::string keys() const { return m_root + "/keys"; }

private:
    std::string m_root;
    std::unique_ptr<dvoutil::detail::ScopedKeyDirectory> m_scope;
};

}  // namespace fuzzsupport
