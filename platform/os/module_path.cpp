/*
 * Finds the file behind a loaded object by walking the loader's list, either by an address inside
 * it or by its name. Both lookups pass forEachObject a callback that returns true to stop at the
 * first match, and both take the path from objectPath, so a match by name is compared in its
 * resolved form.
 */
#include "os/module_path.h"

#include <link.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>

#include "os/process_table.h"

namespace dorn::os {

namespace {

// The path of a loaded object as the loader names it: "" is the program itself (whose
// argv[0] the loader would report), a relative name is made absolute.
std::string objectPath(const char* name)
{
    if (!name || name[0] == '\0') return ExecutablePath();
    if (name[0] == '/') return name;
    const std::unique_ptr<char, decltype(&::free)> absolute(::realpath(name, nullptr), &::free);
    return absolute ? std::string(absolute.get()) : std::string(name);
}

// dl_iterate_phdr takes a plain function pointer, so fn travels through the data pointer; a
// nonzero return ends the walk.
template <class Fn>
void forEachObject(Fn&& fn)
{
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) { return (*static_cast<Fn*>(data))(*info) ? 1 : 0; }, &fn);
}

bool holds(const dl_phdr_info& object, uintptr_t address)
{
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const auto& segment = object.dlpi_phdr[i];
        const uintptr_t start = object.dlpi_addr + segment.p_vaddr;
        // Comparing the offset avoids overflow in start + p_memsz. A segment at 0x1000 of size
        // 0x200 holds 0x11ff but not 0x1200.
        if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz) return true;
    }
    return false;
}

std::string_view fileName(std::string_view path)
{
    // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::string ModulePathOf(const void* address)
{
    std::string path;
    const auto at = reinterpret_cast<uintptr_t>(address);
    if (at == 0) return path;
    forEachObject([&](const dl_phdr_info& object) {
        if (!holds(object, at)) return false;
        path = objectPath(object.dlpi_name);
        return true;
    });
    return path;
}

std::string LoadedModulePath(std::string_view module)
{
    std::string path;
    if (module.empty()) return path;
    forEachObject([&](const dl_phdr_info& object) {
        const std::string candidate = objectPath(object.dlpi_name);
        // The vDSO has a name but no file.
        if (candidate.empty() || candidate.front() != '/') return false;
        if (candidate != module && fileName(candidate) != module) return false;
        path = candidate;
        return true;
    });
    return path;
}

}  // namespace dorn::os
