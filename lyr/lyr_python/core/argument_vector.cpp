#include "core/argument_vector.h"

#include "core/utf8.h"
#include "host/ozk_py.h"
#include "reporting/internal_error.h"

#include <cstring>

namespace lyr_python {

wchar_t* new_wide_text(const std::string& text) {
    // A wide text never needs more elements than the UTF-8 text has bytes.
    wchar_t* wide = new wchar_t[text.size() + 1]();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t out = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t code = 0;
        size_t length = decode_utf8(bytes + i, text.size() - i, code);
        if (length == 0) {
            code = surrogate_escape(bytes[i]);
            length = 1;
        }
        i += length;
        if (code == 0) break;  // the text ends at its first zero character
#if WCHAR_MAX <= 0xFFFF
        if (code >= 0x10000) {
            wide[out++] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            wide[out++] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
            continue;
        }
#endif
        wide[out++] = static_cast<wchar_t>(code);
    }
    return wide;
}

wchar_t** convert_char_to_wchar_t(const std::string& script, const std::vector<std::string>& args,
                                  int& wcharc) {
    wcharc = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty())
            LYR_INTERNAL_ERROR_WITH("Argument at index %d cannot be empty string",
                                    static_cast<int>(i));
        ++wcharc;
    }
    wcharc = static_cast<int>(args.size()) + (script.empty() ? 0 : 1);
    if (wcharc == 0) return nullptr;

    wchar_t** wcharv = new wchar_t*[wcharc]();
    int index = 0;
    if (!script.empty()) wcharv[index++] = new_wide_text(script);
    for (const std::string& arg : args) wcharv[index++] = new_wide_text(arg);
    return wcharv;
}

void delete_wchar_t(int wcharc, wchar_t** wcharv) {
    if (wcharc == 0) {
        if (wcharv) LYR_INTERNAL_ERROR("wcharv == NULL");
        return;
    }
    if (wcharc < 0) {
        delete[] wcharv;
        return;
    }
    for (int index = 0; index < wcharc; ++index) {
        if (!wcharv[index]) LYR_INTERNAL_ERROR("wcharv[index] != NULL");
        delete[] wcharv[index];
        wcharv[index] = nullptr;
    }
    delete[] wcharv;
}


void ARGUMENT_VECTOR::install(const std::string& script, const std::vector<std::string>& args) {
    // The count is taken over only with its vector: the conversion counts
    // into it before it may fail, and a count without its vector must never
    // be freed.
    int count = 0;
    wchar_t** vector = convert_char_to_wchar_t(script, args, count);
    count_ = count;
    vector_ = vector;
    py_set_argv(count_, vector_);
}

ARGUMENT_VECTOR::~ARGUMENT_VECTOR() {
    // delete_wchar_t's own checks cannot fail for a vector that
    // convert_char_to_wchar_t built, and a destructor must not throw.
    try {
        delete_wchar_t(count_, vector_);
    } catch (...) {
    }
}

}  // namespace lyr_python
