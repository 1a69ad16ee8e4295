// The operations' table: each operation's constant shape, one row apiece.
#ifndef LYR_PYTHON_OPERATIONS_OPERATION_TABLE_H
#define LYR_PYTHON_OPERATIONS_OPERATION_TABLE_H

#include "core/call_protocol.h"

#include <cstddef>

namespace lyr_python {

enum class OPERATION_ID : std::size_t {
    MODIFY_BITSTREAM,
    GENERATE_COMPACT_CERT,
    SIGN_COMPACT_CCERT,
    VERIFY_COMPACT_CERT_KEYCHAIN,
    VERIFY_CCERT_WITH_SCRIPT,
    GET_VEK_ROOT_KEY,
    GENERATE_RIM,
    QUERY_OPN_ENUM,
    QUERY_OPN_NAME,
    GET_USERNAME,
    READ_MIF,
    GET_NWFMT_DATA,
    EXECUTE_MYSQL,
    SYNC_P4FILE,
    COUNT
};

/// The row of `id`.
const OPERATION& operation(OPERATION_ID id);

}  // namespace lyr_python

#endif
