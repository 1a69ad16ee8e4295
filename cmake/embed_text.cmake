# Writes a C++ source that defines one character array holding a file's text,
# so that a program can carry a script that stays a file of its own in the
# source tree. Run at build time:
#   cmake -DINPUT=FILE -DOUTPUT=SOURCE -DHEADER=NAME.h -DNAMESPACE=NS -DSYMBOL=NAME
#         -P embed_text.cmake
# The array is declared in HEADER, which the source includes.
foreach(variable INPUT OUTPUT HEADER NAMESPACE SYMBOL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed_text.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ "${INPUT}" text)
set(delimiter "LYR_EMBED")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_text.cmake: ${INPUT} contains the raw string's end )${delimiter}\"")
endif()

get_filename_component(input_name "${INPUT}" NAME)
set(content "// Generated at build time from ${input_name}; edit that file instead.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

extern const char ${SYMBOL}[] = R\"${delimiter}(${text})${delimiter}\";

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUTPUT}" "${content}")
