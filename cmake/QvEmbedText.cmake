# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<symbol>
#       -DLENGTH_NAME=<symbol> -P QvEmbedText.cmake
# Writes a C++ source that defines the bytes of INPUT as
#     extern const char NAMESPACE::NAME[];                 (NUL-terminated)
#     extern const std::size_t NAMESPACE::LENGTH_NAME;     (without the NUL)
# The bytes are written as numbers, so any content (and any length) is kept
# exactly on every compiler and target.
foreach(var INPUT OUTPUT NAMESPACE NAME LENGTH_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "QvEmbedText.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR length "${digits} / 2")
# 16 bytes per line.
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(source "${INPUT}" NAME)

set(text "// Generated at build time from ${source}; do not edit.\n")
string(APPEND text "#include <cstddef>\n\n")
string(APPEND text "namespace ${NAMESPACE} {\n\n")
string(APPEND text "extern const char ${NAME}[];\n")
string(APPEND text "extern const std::size_t ${LENGTH_NAME};\n\n")
string(APPEND text "const char ${NAME}[] = {\n    ${bytes}0x00};\n\n")
string(APPEND text "const std::size_t ${LENGTH_NAME} = ${length};\n\n")
string(APPEND text "}  // namespace ${NAMESPACE}\n")

file(WRITE "${OUTPUT}" "${text}")
