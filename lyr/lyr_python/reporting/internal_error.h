// Internal errors of the library: they never return. Each names the module
// "LYR_PYTHON", the source "lyr/lyr_python/lyr_python_mgr" and the line of the
// failed check.
//
// They are raised from this floor, the lowest that knows the library's name
// and formats its texts, so that reporting, core and operations all reach
// them by looking down.
#ifndef LYR_PYTHON_REPORTING_INTERNAL_ERROR_H
#define LYR_PYTHON_REPORTING_INTERNAL_ERROR_H

namespace lyr_python {

[[noreturn]] void raise_internal_error(const char* text, int line);
/// "Python script %s doest not exist" and the other one-argument texts,
/// formatted safely first.
[[noreturn]] void raise_internal_error(const char* format, const char* argument, int line);
[[noreturn]] void raise_internal_error(const char* format, int argument, int line);

}  // namespace lyr_python

#define LYR_INTERNAL_ERROR(text) ::lyr_python::raise_internal_error((text), __LINE__)
#define LYR_INTERNAL_ERROR_WITH(format, argument) \
    ::lyr_python::raise_internal_error((format), (argument), __LINE__)
/// Raises `text` unless `condition` holds.
#define LYR_REQUIRE(condition, text)       \
    do {                                   \
        if (!(condition)) LYR_INTERNAL_ERROR(text); \
    } while (0)

#endif
