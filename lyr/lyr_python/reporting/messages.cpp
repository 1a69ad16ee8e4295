/*
 * Builds each execution-failure message on the heap through one shared helper and posts it. The
 * caller owns a built message until it hands the pointer to post_message, after which it must not
 * touch it.
 */
#include "reporting/messages.h"

#include <memory>

namespace lyr_python {

namespace {

MSG_E* new_message(unsigned int id, const char* message_template,
                   std::initializer_list<const char*> args) {
    MSG_E* message = new MSG_E(nullptr);
    // Arguments go by position: in the function message, %1!s! stands for the function and %2!s!
    // for the file.
    message->fill_args(message_template, args);
    message->set_id(id);
    return message;
}

}  // namespace

MSG_E* new_execution_failure_msg(const std::string& function, const std::string& file) {
    return new_message(ELYR_PYTHON_PYTHON_EXECUTION_FAILURE,
                       "Fail to execute function %1!s! in file %2!s!/"
                       "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE",
                       {function.c_str(), file.c_str()});
}

MSG_E* new_execution_failure_file_msg(const std::string& file) {
    return new_message(ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_FILE,
                       "Fail to execute file %1!s!/ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_FILE",
                       {file.c_str()});
}

MSG_E* new_execution_failure_reason_msg(const std::string& reason) {
    return new_message(ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON,
                       "%1!s!/ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON", {reason.c_str()});
}

void post_message(MSG_E* message) {
    // Ownership is taken before posting, so the message is deleted even when post() throws.
    std::unique_ptr<MSG_E> owned(message);
    owned->post();
}

}  // namespace lyr_python
