// UTF-8 sequences in texts that may hold any bytes (file names on Linux).
#ifndef LYR_PYTHON_CORE_UTF8_H
#define LYR_PYTHON_CORE_UTF8_H

#include <cstddef>

namespace lyr_python {

/// Decodes the UTF-8 sequence at `p` (with `left` bytes available) into
/// `code`; returns its length, or 0 when the bytes there are not valid UTF-8
/// (overlong forms and surrogates included).
inline std::size_t decode_utf8(const unsigned char* p, std::size_t left, char32_t& code) {
    if (p[0] < 0x80) {
        code = p[0];
        return 1;
    }
    const std::size_t length = (p[0] & 0xE0) == 0xC0   ? 2
                               : (p[0] & 0xF0) == 0xE0 ? 3
                               : (p[0] & 0xF8) == 0xF0 ? 4
                                                       : 0;
    if (length == 0 || length > left) return 0;
    code = p[0] & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

/// Python's surrogate escape of a byte that is not UTF-8: U+DC80..U+DCFF.
inline char32_t surrogate_escape(unsigned char byte) { return 0xDC00 + byte; }

}  // namespace lyr_python

#endif
