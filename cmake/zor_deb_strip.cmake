# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged package tree, after
# CPACK_STRIP_FILES has removed the debug symbols: removes the .comment and
# .note sections of each program too, as Debian's own packages are stripped
# (compiler identification and notes nothing at run time reads).
file(GLOB_RECURSE zor_programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program ${zor_programs})
  execute_process(
    COMMAND "${CPACK_ZOR_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot strip ${program}")
  endif()
endforeach()
