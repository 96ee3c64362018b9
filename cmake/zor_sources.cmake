# zor_target_sources(TARGET OUT): the sources of a library target, as full
# paths, for builds that compile the same code again with other options
# (the fuzz targets, the fault-injection build).
function(zor_target_sources target out)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(full)
  foreach(s ${srcs})
    if(IS_ABSOLUTE ${s})
      list(APPEND full ${s})
    else()
      list(APPEND full ${dir}/${s})
    endif()
  endforeach()
  set(${out} ${full} PARENT_SCOPE)
endfunction()
