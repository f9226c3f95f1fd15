# Turns a text file into a C++ source that defines a function returning its bytes.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_resource.cmake
# Build files call it through zorvi_embed_resource() (EmbedResource.cmake).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One generated line per source line keeps the file readable in a debugger.
string(REPLACE "'\\x0a'," "'\\x0a',\n    " bytes "${bytes}")
set(text "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <string_view>\n\n")
string(APPEND text "namespace ${NAMESPACE} {\nnamespace {\nconstexpr char data[] = {\n    ${bytes}'\\0'};\n}  // namespace\n\n")
string(APPEND text "std::string_view ${FUNCTION}() { return std::string_view(data, ${size}); }\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
