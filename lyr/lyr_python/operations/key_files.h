// The optional key files of the compact-certificate operations.
#ifndef LYR_PYTHON_OPERATIONS_KEY_FILES_H
#define LYR_PYTHON_OPERATIONS_KEY_FILES_H

#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "reporting/internal_error.h"

#include <string>

namespace lyr_python {

/// An empty path passes; a named one must have its extension and exist.
/// `vky` is checked first.
inline void check_key_files(const std::string& vky, const std::string& pem) {
    LYR_REQUIRE(vky.empty() || (LYR_COMMON::match_extension(vky.c_str(), {".vky"}) &&
                                FIO_FILE_SYSTEM::exists(vky.c_str())),
                "vky.empty() || (LYR_COMMON::match_extension(vky.c_str(), { \".vky\" }) && "
                "FIO_FILE_SYSTEM::exists(vky.c_str()))");
    LYR_REQUIRE(pem.empty() || (LYR_COMMON::match_extension(pem.c_str(), {".pem"}) &&
                                FIO_FILE_SYSTEM::exists(pem.c_str())),
                "pem.empty() || (LYR_COMMON::match_extension(pem.c_str(), { \".pem\" }) && "
                "FIO_FILE_SYSTEM::exists(pem.c_str()))");
}

}  // namespace lyr_python

#endif
