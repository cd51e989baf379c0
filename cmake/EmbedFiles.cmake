# cmake -DDIR=<dir> -DOUT=<file.cpp> -DNAME=<function> -P EmbedFiles.cmake
# Writes a C++ source that defines `std::span<const EmbeddedFile> NAME()` with
# the bytes of every file under DIR (paths relative to DIR, sorted), so that a
# program carries them without reading anything from disk.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} hex HEX)
  file(SIZE ${DIR}/${f} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array non-empty for an empty file.
  string(APPEND arrays "const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND entries "      {\"${f}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from ${DIR}; do not edit.
#include \"corvane-collector/embedded.h\"

namespace corvane::fleet {
namespace {
${arrays}}  // namespace

std::span<const EmbeddedFile> ${NAME}() {
  static const EmbeddedFile files[] = {
${entries}      {{}, {}},
  };
  return {files, sizeof(files) / sizeof(files[0]) - 1};
}

}  // namespace corvane::fleet
")
file(WRITE ${OUT}.tmp "${content}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
