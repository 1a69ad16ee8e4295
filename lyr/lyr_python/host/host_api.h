// Export macro of the host layer library (liblyr_python_host), which the
// programmer library and the native host both link.
#ifndef LYR_PYTHON_HOST_HOST_API_H
#define LYR_PYTHON_HOST_HOST_API_H

#if defined(_WIN32)
#  if defined(LYR_PYTHON_HOST_BUILDING)
#    define LYR_HOST_API __declspec(dllexport)
#  else
#    define LYR_HOST_API __declspec(dllimport)
#  endif
#else
#  define LYR_HOST_API __attribute__((visibility("default")))
#endif

#endif
