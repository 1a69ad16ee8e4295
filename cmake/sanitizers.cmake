# Sanitizer and fuzzing instrumentation for every target of the project.
#
#   -DLYR_PYTHON_SANITIZE="address;undefined"   ASan + UBSan (tools/sanitize asan)
#   -DLYR_PYTHON_SANITIZE=thread                TSan          (tools/sanitize tsan)
#   -DLYR_PYTHON_BUILD_FUZZERS=ON               with clang: coverage for libFuzzer
#   -DPython3_EXECUTABLE=/usr/bin/python3.11d   a debug CPython: Py_DEBUG everywhere
#                                               (tools/debug-python)
#
# The flags are directory options, so they reach the library, the host layer,
# the command-line host and the tests alike; this file must be included before
# the first target is defined. CPython itself stays uninstrumented (Debian's
# libpython), which is why the run-time options live in tools/sanitize, the
# suppressions in tools/sanitize-*.supp.

set(LYR_PYTHON_SANITIZE "" CACHE STRING
    "Sanitizers for every target: a list such as \"address;undefined\" or \"thread\"")

if(LYR_PYTHON_SANITIZE)
  set(lyr_known_sanitizers address undefined thread leak)
  foreach(sanitizer IN LISTS LYR_PYTHON_SANITIZE)
    if(NOT sanitizer IN_LIST lyr_known_sanitizers)
      message(FATAL_ERROR "LYR_PYTHON_SANITIZE: unknown sanitizer '${sanitizer}' "
                          "(known: ${lyr_known_sanitizers})")
    endif()
  endforeach()
  if("thread" IN_LIST LYR_PYTHON_SANITIZE AND
     ("address" IN_LIST LYR_PYTHON_SANITIZE OR "leak" IN_LIST LYR_PYTHON_SANITIZE))
    message(FATAL_ERROR "LYR_PYTHON_SANITIZE: thread cannot be combined with address or leak")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "LYR_PYTHON_SANITIZE needs GCC or Clang")
  endif()

  string(REPLACE ";" "," lyr_sanitize_list "${LYR_PYTHON_SANITIZE}")
  # Frame pointers give whole stacks in reports, also through the
  # uninstrumented libpython frames between two of ours. A report is always
  # fatal: nothing recovers and carries on after one.
  add_compile_options(-fsanitize=${lyr_sanitize_list} -fno-omit-frame-pointer
                      -fno-optimize-sibling-calls -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${lyr_sanitize_list})
  message(STATUS "lyr_python: sanitizers ${lyr_sanitize_list} on every target")
endif()

if(LYR_PYTHON_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LYR_PYTHON_BUILD_FUZZERS needs clang (libFuzzer), not "
                        "${CMAKE_CXX_COMPILER_ID}: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage feedback for the library's own code; the harnesses add the
  # fuzzer's main with -fsanitize=fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT LYR_PYTHON_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all -g)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# A debug CPython (e.g. -DPython3_EXECUTABLE=/usr/bin/python3.11d, see
# tools/debug-python): compile everything with Py_DEBUG, so that the
# reference-count macros inlined into our code keep the interpreter's
# reference total and check for negative counts as the interpreter does.
# Debian's python3.11d include directory holds symlinks into python3.11, and
# GCC looks up Python.h's "pyconfig.h" beside the symlink's target, i.e. the
# release one, which leaves Py_DEBUG undefined (clang finds the right one).
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_config_var('Py_DEBUG') or 0)"
  OUTPUT_VARIABLE lyr_python_is_debug OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(lyr_python_is_debug STREQUAL "1")
  add_compile_definitions(Py_DEBUG)
  message(STATUS "lyr_python: debug CPython ${Python3_EXECUTABLE}; compiling with Py_DEBUG")
endif()
