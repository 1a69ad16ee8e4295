// Module memory set-up and string formatting of the host.
#ifndef LYR_PYTHON_HOST_OZK_MEM_H
#define LYR_PYTHON_HOST_OZK_MEM_H

#include "host_api.h"

#include <cstdarg>
#include <cstddef>
#include <string>

/// Marks a module's memory services as set up from load to unload.
class LYR_HOST_API MEM_INITIALIZER {
public:
    explicit MEM_INITIALIZER(const char* module);
    ~MEM_INITIALIZER();
    MEM_INITIALIZER(const MEM_INITIALIZER&) = delete;
    MEM_INITIALIZER& operator=(const MEM_INITIALIZER&) = delete;

private:
    std::string module_;
};

LYR_HOST_API bool mem_module_is_initialized(const char* module);

namespace MEM_DETAIL {
/// printf-style formatting into *out. The text is complete before it replaces
/// *out, so an argument may be out->c_str() itself.
LYR_HOST_API void stl_raw_sprintf(std::string* out, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/// The same with a va_list.
LYR_HOST_API void stl_raw_vsprintf(std::string* out, const char* format, va_list args);
}  // namespace MEM_DETAIL

namespace ozk_mem {
/// Overwrites memory in a way the compiler may not drop: a secret (a root
/// key) leaves no copy behind in memory that is freed.
LYR_HOST_API void wipe(void* data, std::size_t size);
}  // namespace ozk_mem

#endif
