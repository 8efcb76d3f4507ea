# Turns a file into a C++ source defining `std::string_view NAME()` in
# lumaret::resources. Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Keep lines short enough for compilers and editors.
string(REGEX REPLACE "(('[^']+',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace lumaret::resources {
namespace {
constexpr char kData[] = {
${bytes}
'\\0'};
}  // namespace

std::string_view ${NAME}() { return std::string_view(kData, ${size}); }

}  // namespace lumaret::resources
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
