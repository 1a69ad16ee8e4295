# Read by cpack before it makes a package. Without dpkg-shlibdeps (dpkg-dev)
# and file, CPackDeb makes a .deb that lacks the dependencies on the
# libraries its binaries link, which installs and then fails to start. Stop
# instead, and say what to install.
cmake_policy(SET CMP0109 NEW)  # a tool must be executable, not only readable
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(LYR_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(LYR_FILE file)
  set(missing "")
  if(NOT LYR_DPKG_SHLIBDEPS)
    list(APPEND missing "dpkg-shlibdeps (package dpkg-dev)")
  endif()
  if(NOT LYR_FILE)
    list(APPEND missing "file (package file)")
  endif()
  if(missing)
    list(JOIN missing " and " missing_text)
    message(FATAL_ERROR
      "The Debian package needs ${missing_text} to find its library dependencies; "
      "install them (tools/install-deps --tests, or apt-get install dpkg-dev file) and run cpack again.")
  endif()
endif()
