// The default script catalogue: short names of the shipped scripts.
#ifndef LYR_PYTHON_CORE_SCRIPT_CATALOGUE_H
#define LYR_PYTHON_CORE_SCRIPT_CATALOGUE_H

#include <string>

namespace lyr_python {

/// An existing file is returned unchanged. Otherwise a default name, a file
/// base name or a file name of the catalogue (compared exactly) becomes the
/// catalogue's path below the common or unshipped python directory, when
/// that file exists. Anything else is returned unchanged.
std::string resolve_script_path(std::string original_file);

}  // namespace lyr_python

#endif
