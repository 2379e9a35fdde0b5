# cmake -DOUT=file -DPARTS="a.js;b.js" -P JoinScripts.cmake
# Joins the client's script files, in the order given, into one script with
# one shared scope, so the page loads a single file and needs no module loader.
set(text "\"use strict\";\n\n(function () {\n")
foreach(part ${PARTS})
  file(READ ${part} body)
  get_filename_component(name ${part} NAME)
  string(APPEND text "\n// ---- ${name}\n${body}")
endforeach()
string(APPEND text "})();\n")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
