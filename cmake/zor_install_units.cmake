# Install step for the systemd units, run by `cmake --install` and by
# CPack: writes each unit of contrib/systemd with its ExecStart naming the
# zor2file of the prefix being installed to (the units in the source tree
# name /usr/bin/zor2file, the package's), then installs it.
#
# Set by the caller: ZOR_UNIT_SOURCE_DIR, ZOR_UNIT_STAGING_DIR, ZOR_UNIT_DIR
# (relative to the prefix, or absolute) and ZOR_UNIT_BINDIR (likewise).
foreach(dir_var ZOR_UNIT_DIR ZOR_UNIT_BINDIR)
  if(IS_ABSOLUTE "${${dir_var}}")
    set(${dir_var}_FULL "${${dir_var}}")
  else()
    set(${dir_var}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir_var}}")
  endif()
endforeach()

set(units)
foreach(unit zor2file@.service zor2file@.timer zor2file@.path)
  file(READ "${ZOR_UNIT_SOURCE_DIR}/${unit}" text)
  string(REPLACE "ExecStart=/usr/bin/zor2file " "ExecStart=${ZOR_UNIT_BINDIR_FULL}/zor2file " text "${text}")
  file(WRITE "${ZOR_UNIT_STAGING_DIR}/${unit}" "${text}")
  list(APPEND units "${ZOR_UNIT_STAGING_DIR}/${unit}")
endforeach()
file(INSTALL DESTINATION "${ZOR_UNIT_DIR_FULL}" TYPE FILE FILES ${units})
