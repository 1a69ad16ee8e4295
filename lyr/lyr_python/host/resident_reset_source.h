// The text of resident_reset.py, embedded when the host library is built.
#ifndef LYR_PYTHON_HOST_RESIDENT_RESET_SOURCE_H
#define LYR_PYTHON_HOST_RESIDENT_RESET_SOURCE_H

namespace ozk_py {

extern const char RESIDENT_RESET_SOURCE[];

}  // namespace ozk_py

#endif
