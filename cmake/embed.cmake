# Writes a C++ source that holds a file's bytes, for pages built into the
# binary; run as a build step:
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DFUNCTION=name -DMAX_BYTES=n -P embed.cmake
# The source defines `std::string_view FUNCTION()` over the bytes. A file
# larger than MAX_BYTES fails the build.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(MAX_BYTES AND size GREATER MAX_BYTES)
  message(FATAL_ERROR "${INPUT}: ${size} bytes, more than the ${MAX_BYTES} allowed")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/embed.cmake; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace {\nconst unsigned char bytes[] = {\n${bytes}0};\n}\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "    return std::string_view(reinterpret_cast<const char*>(bytes), ${size});\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
