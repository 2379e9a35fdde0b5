# sw_embed_files(target outdir files...)
# Builds a static library holding the bytes of each file, found at run time
# by its base name through sitewarden::embedded::find().
function(sw_embed_files target outdir)
  file(MAKE_DIRECTORY ${outdir})
  set(asm "${outdir}/embedded.S")
  set(table "${outdir}/embedded_table.cpp")
  set(asm_text "")
  set(table_text "#include \"core/embedded.hpp\"\n#include <cstddef>\n")
  set(entries "")
  set(i 0)
  foreach(f ${ARGN})
    get_filename_component(name ${f} NAME)
    string(APPEND asm_text
      "  .section .rodata\n  .balign 16\n  .global sw_emb_${i}\nsw_emb_${i}:\n  .incbin \"${f}\"\n"
      "  .global sw_emb_${i}_end\nsw_emb_${i}_end:\n  .byte 0\n")
    string(APPEND table_text "extern \"C\" const char sw_emb_${i}[]; extern \"C\" const char sw_emb_${i}_end[];\n")
    string(APPEND entries "  {\"${name}\", sw_emb_${i}, sw_emb_${i}_end},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm_text "  .section .note.GNU-stack,\"\",@progbits\n")
  string(APPEND table_text
    "namespace sitewarden::embedded {\nnamespace {\nstruct Entry { const char* name; const char* begin; const char* end; };\n"
    "const Entry entries[] = {\n${entries}  {nullptr, nullptr, nullptr}};\n}\n"
    "std::optional<std::string_view> find(std::string_view name) {\n"
    "  for (const Entry* e = entries; e->name; ++e)\n"
    "    if (name == e->name) return std::string_view(e->begin, static_cast<size_t>(e->end - e->begin));\n"
    "  return std::nullopt;\n}\n}\n")
  file(CONFIGURE OUTPUT ${asm} CONTENT "${asm_text}")
  file(CONFIGURE OUTPUT ${table} CONTENT "${table_text}")
  add_library(${target} STATIC ${asm} ${table})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${ARGN}")
endfunction()
