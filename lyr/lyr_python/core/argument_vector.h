// The interpreter's wide-character argument vector, owned for one call and
// freed with delete_wchar_t() after the interpreter has been given back.
#ifndef LYR_PYTHON_CORE_ARGUMENT_VECTOR_H
#define LYR_PYTHON_CORE_ARGUMENT_VECTOR_H

#include <string>
#include <vector>

namespace lyr_python {

class ARGUMENT_VECTOR {
public:
    ARGUMENT_VECTOR() = default;
    ~ARGUMENT_VECTOR();
    ARGUMENT_VECTOR(const ARGUMENT_VECTOR&) = delete;
    ARGUMENT_VECTOR& operator=(const ARGUMENT_VECTOR&) = delete;

    /// Builds the vector (replacing none: call once) and installs it as
    /// sys.argv, without touching sys.path.
    void install(const std::string& script, const std::vector<std::string>& args);
    int count() const { return count_; }
    wchar_t** get() const { return vector_; }

private:
    int count_ = 0;
    wchar_t** vector_ = nullptr;
};

/// UTF-8 text to a zero-terminated wide string of exactly `length + 1`
/// elements, zero-filled. Bytes that are not UTF-8 become U+DC80..U+DCFF, as
/// Python's own argument decoding does.
wchar_t* new_wide_text(const std::string& text);

/// The script (when not empty) and then each argument as wide texts; `wcharc`
/// is their number. Null for none. An empty argument is an internal error
/// naming its index.
wchar_t** convert_char_to_wchar_t(const std::string& script, const std::vector<std::string>& args,
                                  int& wcharc);

/// Frees a vector from convert_char_to_wchar_t. A negative count frees the
/// array alone; a missing element is an internal error.
void delete_wchar_t(int wcharc, wchar_t** wcharv);

}  // namespace lyr_python

#endif
