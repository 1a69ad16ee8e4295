// Standard input that a call does not read stays for the next call.
//
// Python reads standard input ahead, in blocks: a script's input() takes one
// line of a pipe and keeps the rest in its buffer. An interpreter that lives
// on (resident) keeps that buffer for its next call; one that ends with its
// call (fresh, or an isolated call's process) would lose it. Such an
// interpreter reads a pipe or socket no further than the script asks (a
// line a byte at a time), and puts a file's offset back to what the script
// consumed when the call ends.
#ifndef LYR_PYTHON_HOST_STANDARD_INPUT_H
#define LYR_PYTHON_HOST_STANDARD_INPUT_H

#include "host_api.h"

namespace ozk_py {

/// At a call's start, the GIL held: sys.stdin reads no further than asked.
LYR_HOST_API void read_standard_input_exactly();

/// At a call's end, the GIL held: a file's offset is what the script read.
LYR_HOST_API void leave_unread_standard_input();

/// The GIL held: both compiled now, for the interpreter's later calls (a
/// worker's, for its children).
LYR_HOST_API void compile_standard_input_statements();

}  // namespace ozk_py

#endif
