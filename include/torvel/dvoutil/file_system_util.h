#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "dvoutil/shared_bytes.h"

namespace dvoutil {

// Stateless file functions of the utility layer. Paths are UTF-16 and reach the system as
// UTF-8; a path holding a NUL character names no file. Only readFileAsBin logs.
class TORVEL_API FileSystemUtil {
public:
    static bool deleteFile(std::u16string_view path);
    // Whether the path exists (file or directory).
    static bool isFileExists(std::u16string_view path);
    // Equal after lowering A-Z and dropping one trailing '\' or '/'; an empty path equals
    // only an empty path.
    static bool isPathEqual(std::u16string_view first, std::u16string_view second);
    // The second path after the first, with the separator between them unless the first
    // is empty or already ends with it.
    static std::u16string joinPath(std::u16string_view first, std::u16string_view second, char separator);
    // The whole file; empty (with an error line) when it does not open, is empty, does not
    // fit in 32 bits or cannot be read in full.
    static SharedBytes readFileAsBin(std::u16string_view path);
    // The whole file; empty when it does not open or cannot be read.
    static std::string readFileAsText(std::u16string_view path);
    // Creates or truncates the file; true when every byte was written and the file closed.
    static bool writeFile(std::u16string_view path, std::string_view content);
    // The first differing field (split at ',' and '.', read as leading decimal numbers,
    // missing ones counting 0) of `first` minus that of `second` over 1 to 4 fields; 0 when
    // they agree, a text is empty or the field count is outside 1 to 4.
    static int32_t compareVersion(std::string_view first, std::string_view second, int fieldCount);
};

}  // namespace dvoutil
