// safe_sprintf and describe_format_failure with any format text and a text
// or int argument: they must never crash or throw. When fmt rejects the
// format, the result is the diagnostic text, which names the format and ends
// with the argument's line.
//
// Input: byte 0 chooses the argument (even: text, odd: int); for a text, the
// format runs up to the first zero byte and the argument is the rest; for an
// int, the next four bytes are the argument and the rest is the format.
//
// The library's formats are its own constants, so a field width only comes
// from there; a huge width ("%900000000d") makes fmt pad that many bytes,
// which is correct but only measures the allocator. Inputs with a number of
// more than five digits in the format are skipped for that reason.
#include "reporting/messages.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void broken(const char* what, const std::string& format) {
    std::fprintf(stderr, "invariant broken: %s (format of %zu bytes)\n", what, format.size());
    std::abort();
}

bool has_long_number(const std::string& text) {
    std::size_t run = 0;
    for (char c : text) {
        run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run > 5) return true;
    }
    return false;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

template <class ARG>
void check(const std::string& format, ARG argument, const std::string& argument_text) {
    std::string formatted, described;
    try {
        formatted = lyr_python::safe_sprintf(format.c_str(), argument);
    } catch (...) {
        broken("safe_sprintf threw", format);
    }
    try {
        described = lyr_python::describe_format_failure(format.c_str(), argument);
    } catch (...) {
        broken("describe_format_failure threw", format);
    }
    const std::string head = "ERROR: args not compatible with format string\nformat: " +
                             std::string(format.c_str()) + "\n";
    if (described.compare(0, head.size(), head) != 0) broken("diagnostic lacks its head", format);
    if (!ends_with(described, "arg[0]: " + argument_text + "\n"))
        broken("diagnostic lacks the argument's line", format);

    bool fmt_rejects = false;
    try {
        (void)fmt::sprintf(format.c_str(), argument);
    } catch (...) {
        fmt_rejects = true;
    }
    if (fmt_rejects && formatted != described) broken("rejected format without diagnostic", format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const std::size_t left = size - 1;
    if ((data[0] & 1) == 0) {
        const std::size_t end = strnlen(rest, left);
        const std::string format(rest, end);
        const std::string argument = end < left ? std::string(rest + end + 1, left - end - 1)
                                                : std::string();
        if (has_long_number(format)) return 0;
        // The argument reaches fmt as a C string, up to its first zero byte.
        const std::string as_c_string(argument.c_str());
        check(format, as_c_string.c_str(), as_c_string);
    } else {
        if (left < 4) return 0;
        std::int32_t argument = 0;
        std::memcpy(&argument, rest, 4);
        const std::string format(rest + 4, left - 4);
        if (has_long_number(format)) return 0;
        check(format, static_cast<int>(argument), std::to_string(argument));
    }
    return 0;
}
