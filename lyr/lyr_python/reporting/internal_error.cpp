/*
 * Turns a failed check into a report under the library's fixed module and source names. The two
 * formatting overloads build their text with safe_sprintf first, so an argument that does not fit
 * still yields a diagnostic text.
 */
#include "reporting/internal_error.h"

#include "host/ozk_msg.h"
#include "reporting/messages.h"

#include <string>

namespace lyr_python {

void raise_internal_error(const char* text, int line) {
    MSG_INTERNAL_ERROR::report(text, MODULE_NAME, SOURCE_NAME, line);
}

void raise_internal_error(const char* format, const char* argument, int line) {
    const std::string text = safe_sprintf(format, argument);
    MSG_INTERNAL_ERROR::report(text.c_str(), MODULE_NAME, SOURCE_NAME, line);
}

void raise_internal_error(const char* format, int argument, int line) {
    const std::string text = safe_sprintf(format, argument);
    MSG_INTERNAL_ERROR::report(text.c_str(), MODULE_NAME, SOURCE_NAME, line);
}

}  // namespace lyr_python
