#include "ozk_mem.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

namespace {
std::mutex& modules_mutex() {
    // Built on first use, so a static MEM_INITIALIZER in any translation unit finds it ready.
    static std::mutex m;
    return m;
}
std::multiset<std::string>& modules() {
    static std::multiset<std::string> names;
    return names;
}
}  // namespace

MEM_INITIALIZER::MEM_INITIALIZER(const char* module) : module_(module ? module : "") {
    std::lock_guard<std::mutex> lock(modules_mutex());
    modules().insert(module_);
}

MEM_INITIALIZER::~MEM_INITIALIZER() {
    std::lock_guard<std::mutex> lock(modules_mutex());
    auto it = modules().find(module_);
    // Erasing the iterator removes one copy; erasing by name would also drop other live
    // initializers of the same name.
    if (it != modules().end()) modules().erase(it);
}

bool mem_module_is_initialized(const char* module) {
    std::lock_guard<std::mutex> lock(modules_mutex());
    return modules().count(module ? module : "") != 0;
}

void MEM_DETAIL::stl_raw_vsprintf(std::string* out, const char* format, va_list args) {
    // Measuring consumes a va_list, so it works on a copy and leaves args for the second pass.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        // One extra byte for the terminating zero, cut off afterwards: "abc" needs 4, then shrinks
        // to 3.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    *out = std::move(text);
}

void MEM_DETAIL::stl_raw_sprintf(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    stl_raw_vsprintf(out, format, args);
    va_end(args);
}

void ozk_mem::wipe(void* data, std::size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    while (size--) *bytes++ = 0;
}
