// The texts of the argument tuple's internal errors, spelled as each
// operation has always spelled them (operation_body.h).
#include "operations/operation_body.h"

namespace lyr_python {

namespace {

const char* null_name(ARGUMENT_TEXTS texts) {
    return texts == ARGUMENT_TEXTS::NULL_NAMED || texts == ARGUMENT_TEXTS::NULL_NUMBERED
               ? "NULL"
               : "nullptr";
}

// "pArg0" where items carry their place, "pArg" where they do not.
std::string item_name(ARGUMENT_TEXTS texts, Py_ssize_t index) {
    const bool numbered =
        texts == ARGUMENT_TEXTS::NULL_NUMBERED || texts == ARGUMENT_TEXTS::NULLPTR_NUMBERED;
    return numbered ? "pArg" + std::to_string(index) : "pArg";
}

}  // namespace

std::string tuple_text(ARGUMENT_TEXTS texts) { return std::string("pArgs != ") + null_name(texts); }

std::string missing_item_text(ARGUMENT_TEXTS texts, Py_ssize_t index) {
    return item_name(texts, index) + " != " + null_name(texts);
}

std::string insert_text(ARGUMENT_TEXTS texts, Py_ssize_t index, const char* flag) {
    const std::string item = flag ? std::string(flag) + " ? Py_True : Py_False" : item_name(texts, index);
    return "PyTuple_SetItem(pArgs, " + std::to_string(index) + ", " + item + ") == 0";
}

}  // namespace lyr_python
