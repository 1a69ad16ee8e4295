// The library's message ids, its three execution-failure messages and the
// safe formatting of internal-error texts.
#ifndef LYR_PYTHON_REPORTING_MESSAGES_H
#define LYR_PYTHON_REPORTING_MESSAGES_H

#include "host/ozk_msg.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <string>

namespace lyr_python {

inline constexpr const char* MODULE_NAME = "LYR_PYTHON";
inline constexpr const char* SOURCE_NAME = "lyr/lyr_python/lyr_python_mgr";

inline constexpr unsigned int ELYR_PYTHON_PYTHON_EXECUTION_FAILURE = 20351;
inline constexpr unsigned int ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_FILE = 20354;
inline constexpr unsigned int ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON = 20353;

/// The seven ids registered at load, in their order.
inline constexpr unsigned int REGISTERED_MESSAGE_IDS[7] = {
    20246, 20259, ELYR_PYTHON_PYTHON_EXECUTION_FAILURE, ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_FILE,
    ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON, 22645, 22641};

/// Each returns a new filled message that the caller posts and deletes.
MSG_E* new_execution_failure_msg(const std::string& function, const std::string& file);
MSG_E* new_execution_failure_file_msg(const std::string& file);
MSG_E* new_execution_failure_reason_msg(const std::string& reason);

/// Posts a message from one of the builders, then deletes it.
void post_message(MSG_E* message);

/// The diagnostic text for a format that its arguments do not fit.
template <class... ARGS>
std::string describe_format_failure(const char* format, const ARGS&... args) {
    std::string text =
        fmt::format("ERROR: args not compatible with format string\nformat: {}\n", format);
    int index = 0;
    auto describe = [&](const auto&) {
        text += fmt::format("arg[{}]: ", index);
        try {
            text += fmt::format(fmt::runtime(fmt::sprintf("{%d}\n", index)), args...);
        } catch (...) {
            text += "(unprintable)\n";
        }
        ++index;
    };
    (describe(args), ...);
    return text;
}

/// printf-style formatting that never throws: a format its argument does not
/// fit gives the diagnostic text instead.
template <class ARG>
std::string safe_sprintf(const char* format, ARG argument) {
    std::string result;
    try {
        result = fmt::sprintf(format, argument);
    } catch (...) {
        result = describe_format_failure(format, argument);
    }
    return result;
}

}  // namespace lyr_python

#endif
