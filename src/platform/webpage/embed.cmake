# cmake -DROOT=<folder> -DOUT=<file.cpp> -DPLACEHOLDER=ON|OFF -P embed.cmake
# Writes a C++ source that holds every file under ROOT (bytes pulled in by
# the assembler, so large bundles cost no compile time) with its MIME type.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)

function(mime_of name out)
  string(TOLOWER "${name}" lower)
  get_filename_component(ext "${lower}" LAST_EXT)
  set(types
    .html "text/html" .js "text/javascript" .mjs "text/javascript"
    .css "text/css" .json "application/json" .map "application/json" .svg "image/svg+xml"
    .png "image/png" .jpg "image/jpeg" .jpeg "image/jpeg" .gif "image/gif" .webp "image/webp"
    .ico "image/x-icon" .woff2 "font/woff2" .woff "font/woff" .ttf "font/ttf" .otf "font/otf"
    .wasm "application/wasm" .txt "text/plain")
  set(result "application/octet-stream")
  list(LENGTH types n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    list(GET types ${i} e)
    if(ext STREQUAL e)
      math(EXPR j "${i} + 1")
      list(GET types ${j} result)
      break()
    endif()
  endforeach()
  if(result MATCHES "^text/")
    string(APPEND result "; charset=utf-8")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  set(abs "${ROOT}/${f}")
  string(REPLACE "\\" "\\\\" abs_esc "${abs}")
  string(REPLACE "\"" "\\\"" abs_esc "${abs_esc}")
  string(REPLACE "\\" "\\\\" abs_esc "${abs_esc}")
  string(REPLACE "\"" "\\\"" abs_esc "${abs_esc}")
  string(REPLACE "\\" "\\\\" f_esc "${f}")
  string(REPLACE "\"" "\\\"" f_esc "${f_esc}")
  mime_of("${f}" mime)
  string(APPEND asm
    "    \".balign 16\\n.globl tolvar_page_${i}\\n.hidden tolvar_page_${i}\\ntolvar_page_${i}:\\n\"\n"
    "    \".incbin \\\"${abs_esc}\\\"\\n.globl tolvar_page_${i}_end\\n.hidden tolvar_page_${i}_end\\ntolvar_page_${i}_end:\\n\"\n")
  string(APPEND decls "extern \"C\" const char tolvar_page_${i}[];\nextern \"C\" const char tolvar_page_${i}_end[];\n")
  string(APPEND table "    {\"${f_esc}\", \"${mime}\", tolvar_page_${i}, tolvar_page_${i}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()

if(PLACEHOLDER)
  set(placeholder true)
else()
  set(placeholder false)
endif()

file(WRITE ${OUT}
"// Generated from ${ROOT}; do not edit.
#include \"platform/webpage/webpage_files.h\"

__asm__(\".pushsection .rodata\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace tolvar::webpage::detail {

const RawFile kFiles[] = {
${table}};
const size_t kFileCount = ${i};
const bool kPlaceholder = ${placeholder};

}  // namespace tolvar::webpage::detail
")
