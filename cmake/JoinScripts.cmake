# cmake -DOUT=file -DPARTS="a.js;b.js" -P JoinScripts.cmake
# Joins the client's script files, in the order given, into one script with
# one shared scope, so the page loads a single file and needs no module loader.
# In one scope a second top-level declaration of a name would quietly replace
# the first (another screen's function), so that stops the build.
set(text "\"use strict\";\n\n(function () {\n")
set(seen "")
foreach(part ${PARTS})
  file(READ ${part} body)
  get_filename_component(name ${part} NAME)
  file(STRINGS ${part} decls REGEX "^(async +)?(function\\*? *[A-Za-z_$][A-Za-z0-9_$]*|(const|let|var|class) +[A-Za-z_$][A-Za-z0-9_$]*)")
  foreach(decl ${decls})
    string(REGEX REPLACE "^(async +)?(function\\*? *|const +|let +|var +|class +)([A-Za-z_$][A-Za-z0-9_$]*).*" "\\3" id "${decl}")
    list(FIND seen "${id}" at)
    if(NOT at EQUAL -1)
      list(GET owners ${at} first)
      message(FATAL_ERROR "${name} declares ${id} again at the top level (first in ${first})")
    endif()
    list(APPEND seen "${id}")
    list(APPEND owners "${name}")
  endforeach()
  string(APPEND text "\n// ---- ${name}\n${body}")
endforeach()
string(APPEND text "})();\n")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
