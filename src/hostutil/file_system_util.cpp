/*
 * File and path helpers over the C library for UTF-16 paths. For file access a path first goes
 * through detail::nativePath, which turns it into UTF-8 or refuses it; path comparison and joining
 * work on the text alone and touch no file. Failures are return values: false, nullopt or an empty
 * result. Of the readers, readFileAsBin logs why it failed, while readFileAsText stays silent.
 * compareVersion stands apart and compares version numbers field by field.
 */
#include <torvel/dvoutil/file_system_util.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/scrub.h"
#include "dvoutil/string_util.h"
#include "dvoutil/to_string.h"
#include "hostutil/native_file.h"
#include "hostutil/number_text.h"

namespace dvoutil {

namespace {

constexpr char kReadFileAsBin[] = "dvoutil::FileSystemUtil::readFileAsBin";

struct FileCloser {
    // The result of the close is dropped, which is fine for files that are read; writeFile needs
    // it and so uses a bare FILE.
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openFile(const std::string& path, const char* mode) { return File(std::fopen(path.c_str(), mode)); }

void logReadFailure(std::u16string_view path, const char* what)
{
    LoggerUtil::getLogger("DVOUtility").error(LogItem(kReadFileAsBin), LogItem(what),
                                              LogItem(scrub(path, 0), "filePath"));
}

void logReadFailure(std::u16string_view path, const char* what, int64_t size)
{
    LoggerUtil::getLogger("DVOUtility").error(LogItem(kReadFileAsBin), LogItem(what),
                                              LogItem(scrub(path, 0), "filePath"),
                                              LogItem(toString(static_cast<long long>(size)), "size"));
}

// Takes off one separator of either kind: "Dir/" gives "dir", "a//" gives "a/". Separators inside
// the path are left as they are, so "a/b" and "a\b" stay different.
std::u16string lowerWithoutTrailingSeparator(std::u16string_view path)
{
    std::u16string lowered = StringUtil::toLower(path);
    if (!lowered.empty() && (lowered.back() == u'\\' || lowered.back() == u'/')) lowered.pop_back();
    return lowered;
}

}  // namespace

std::optional<std::string> detail::nativePath(std::u16string_view path)
{
    // A C string would end at the zero: "a\0b" would act on the file "a".
    if (path.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    return StringUtil::unicodetoUtf8(path);
}

bool detail::readWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    File file = openFile(path, "r");
    if (!file) return false;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) out.append(buffer, n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart, and a partly read
    // text is thrown away.
    if (std::ferror(file.get())) {
        out.clear();
        return false;
    }
    return true;
}

bool FileSystemUtil::deleteFile(std::u16string_view path)
{
    const auto native = detail::nativePath(path);
    return native && ::unlink(native->c_str()) == 0;
}

bool FileSystemUtil::isFileExists(std::u16string_view path)
{
    const auto native = detail::nativePath(path);
    return native && ::access(native->c_str(), F_OK) == 0;
}

bool FileSystemUtil::isPathEqual(std::u16string_view first, std::u16string_view second)
{
    // Without this, "/" would equal the empty path, as nothing is left of it once its separator is
    // off.
    if (first.empty() || second.empty()) return first == second;
    return lowerWithoutTrailingSeparator(first) == lowerWithoutTrailingSeparator(second);
}

std::u16string FileSystemUtil::joinPath(std::u16string_view first, std::u16string_view second, char separator)
{
    // Through unsigned char, so that a separator above 0x7F is not sign-extended into another
    // character.
    const auto wide = static_cast<char16_t>(static_cast<unsigned char>(separator));
    std::u16string joined(first);
    // No separator is added when first is empty or already ends in this same one: with '/', "a"
    // and "b" give "a/b", and so do "a/" and "b".
    if (!joined.empty() && joined.back() != wide) joined.push_back(wide);
    joined.append(second);
    return joined;
}

SharedBytes FileSystemUtil::readFileAsBin(std::u16string_view path)
{
    const auto native = detail::nativePath(path);
    File file = native ? openFile(*native, "rb") : File();
    if (!file) {
        logReadFailure(path, "can't open file");
        return {};
    }
    const int64_t size = std::fseek(file.get(), 0, SEEK_END) == 0 ? ::ftello(file.get()) : -1;
    if (size <= 0) {
        logReadFailure(path, "file size <= 0", size);
        return {};
    }
    // The length is 32 bits: a larger file is refused rather than cut.
    if (size > int64_t{UINT32_MAX}) {
        logReadFailure(path, "file too large", size);
        return {};
    }
    std::shared_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!bytes) {
        logReadFailure(path, "out of memory", size);
        return {};
    }
    std::rewind(file.get());
    const size_t got = std::fread(bytes.get(), 1, static_cast<size_t>(size), file.get());
    // Files such as sysfs attributes report more than they hold.
    if (got != static_cast<size_t>(size)) {
        LoggerUtil::getLogger("DVOUtility")
            .error(LogItem(kReadFileAsBin), LogItem("short read"), LogItem(scrub(path, 0), "filePath"),
                   LogItem(toString(static_cast<long long>(size)), "size"),
                   LogItem(toString(static_cast<unsigned long long>(got)), "read"));
        return {};
    }
    return SharedBytes{static_cast<uint32_t>(size), std::move(bytes)};
}

std::string FileSystemUtil::readFileAsText(std::u16string_view path)
{
    std::string text;
    const auto native = detail::nativePath(path);
    if (path.empty() || !native || !detail::readWholeFile(*native, text)) return {};
    return text;
}

bool FileSystemUtil::writeFile(std::u16string_view path, std::string_view content)
{
    const auto native = detail::nativePath(path);
    if (path.empty() || !native) return false;
    // Mode "w" empties an existing file at once, so a write that fails later does not bring the
    // old content back.
    FILE* file = std::fopen(native->c_str(), "w");
    if (!file) return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // The close flushes what the buffer still holds: its failure is a failed write too.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

// Returns the difference of the first unequal field, not just a sign: "1.2" against "1.5" gives -3
// with two fields and 0 with one. Missing or non-numeric fields count as 0. An empty version or a
// fieldCount outside 1 to 4 also gives 0, the same as equal versions.
int32_t FileSystemUtil::compareVersion(std::string_view first, std::string_view second, int fieldCount)
{
    if (first.empty() || second.empty() || fieldCount < 1 || fieldCount > 4) return 0;
    const auto a = StringUtil::split(first, ",.");
    const auto b = StringUtil::split(second, ",.");
    const auto field = [](const std::vector<std::string>& pieces, size_t i) -> int64_t {
        return i < pieces.size() ? detail::leadingInt32(pieces[i]).value_or(0) : 0;
    };
    // 64 bits hold the difference of two int32_t fields: 2147483647 against -1 is 2147483648,
    // which is then cut to INT32_MAX.
    int64_t difference = 0;
    for (size_t i = 0; i < static_cast<size_t>(fieldCount) && difference == 0; ++i)
        difference = field(a, i) - field(b, i);
    if (difference > INT32_MAX) return INT32_MAX;
    if (difference < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(difference);
}

}  // namespace dvoutil
