// The operations' table: each operation's constant shape, one row apiece.
#ifndef LYR_PYTHON_OPERATIONS_OPERATION_TABLE_H
#define LYR_PYTHON_OPERATIONS_OPERATION_TABLE_H

#include "core/call_protocol.h"
#include "operations/operation_list.h"

#include <cstddef>

namespace lyr_python {

/// The row of `id`.
const OPERATION& operation(OPERATION_ID id);

}  // namespace lyr_python

#endif
