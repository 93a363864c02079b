#pragma once

// Per-user key files, in place of the key containers and the master keys that Windows
// keeps in the user's profile. Like ssh keys they rely on their modes alone: the folder
// must be a directory owned by the effective user with no group or other bits, and each
// file a regular file owned by that user with no group or other bits. Anything else is
// refused, never repaired or used. Nothing is ever deleted or replaced: a file is made only
// when it is absent, whole or not at all (written aside, then linked into place), so two
// processes making the same file concurrently end with one of the two, both reading it.

#include <cstddef>
#include <string>
#include <string_view>

#include "dorn/dorn_export.h"

namespace dorn {

enum class KeyFileStatus {
    kOk,
    kAbsent,   // no such file (ReadKeyFile)
    kExists,   // the file is there already (CreateKeyFile): nothing was written
    kRefused,  // owner, type or mode not acceptable; see reason
    kFailed,   // a system call failed; see error
};

struct KeyFileResult {
    KeyFileStatus status = KeyFileStatus::kFailed;
    int error = 0;               // errno of the failing call (kFailed), else 0
    const char* reason = "";     // why a folder or file was refused, for the log
    bool ok() const { return status == KeyFileStatus::kOk; }
};

// $XDG_DATA_HOME/torvel/keys; with XDG_DATA_HOME unset, empty or relative,
// $HOME/.local/share/torvel/keys; empty when HOME is unset or empty too.
DORN_API std::string DefaultKeyDirectory();

// Makes the folder when it is missing (missing parents too, each 0700) and checks it.
DORN_API KeyFileResult PrepareKeyDirectory(const std::string& directory);

// Reads the whole file `name` of the folder (at most maxBytes; a longer one fails with
// EFBIG). The folder is checked again, and the file is checked on the open descriptor.
DORN_API KeyFileResult ReadKeyFile(const std::string& directory, std::string_view name, std::string& out,
                                   size_t maxBytes);

// Makes the file `name` (mode 0600) with the given bytes unless it exists.
DORN_API KeyFileResult CreateKeyFile(const std::string& directory, std::string_view name, std::string_view bytes);

}  // namespace dorn
