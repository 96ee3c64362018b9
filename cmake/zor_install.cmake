# Installation, and the Debian package that CPack builds from it.
#
# `cmake --install build --prefix P` and `cpack -G DEB` (prefix /usr) put
# the same files in the same places under the prefix:
#   bin/                                 zor2file, lzhuf, zorinfo
#   share/man/man1/                      their manual pages, gzip -9n
#   lib/systemd/system/                  zor2file@.service, .timer, .path
#   share/bash-completion/completions/   one script, under each program's name
#   share/doc/zor2file/                  README.md, docs/, copyright, changelog.gz,
#                                        examples/ (export.ctl and the base;
#                                        logrotate/zor2file.conf)
# The version is the one of project(); it reaches the manual pages and the
# changelog through configure_file. The service names the zor2file of the
# prefix it is installed under, which is only known at install time, so the
# units are written then (cmake/zor_install_units.cmake).
include(GNUInstallDirs)

set(ZOR_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed: relative to the prefix, or absolute")
set(ZOR_PACKAGE_MAINTAINER "zor2file developers <zor2file@example.org>" CACHE STRING
    "The Debian package's maintainer, as NAME <ADDRESS>")

install(TARGETS zor2file lzhuf zorinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog: the version filled in, then compressed
# as Debian's policy asks (-9 the best compression, -n no name or time
# stamp, so that two builds give the same bytes).
find_program(ZOR_GZIP gzip REQUIRED)
set(zor_gz_dir ${PROJECT_BINARY_DIR}/doc)
set(zor_pages)
foreach(page zor2file.1 lzhuf.1 zorinfo.1)
  configure_file(man/${page} ${zor_gz_dir}/${page} @ONLY)
  list(APPEND zor_pages ${zor_gz_dir}/${page}.gz)
endforeach()
configure_file(contrib/debian/changelog.in ${zor_gz_dir}/changelog @ONLY)
foreach(file ${zor_pages} ${zor_gz_dir}/changelog.gz)
  string(REGEX REPLACE "\\.gz$" "" plain ${file})
  add_custom_command(OUTPUT ${file}
    COMMAND ${ZOR_GZIP} -9 -n -f -k ${plain}
    DEPENDS ${plain}
    VERBATIM)
endforeach()
add_custom_target(zor_compressed_docs ALL DEPENDS ${zor_pages} ${zor_gz_dir}/changelog.gz)
install(FILES ${zor_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md contrib/debian/copyright ${zor_gz_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's links to docs/ hold in the installed copy too.
install(FILES docs/durability.md docs/hacking.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES examples/export.ctl examples/base/GENERAL.ZID examples/base/GENERAL.ZHD
              examples/base/GENERAL.ZDT
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES contrib/logrotate/zor2file.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/logrotate)

foreach(program zor2file lzhuf zorinfo)
  install(FILES contrib/bash-completion/zor2file
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()

install(CODE "
  set(ZOR_UNIT_SOURCE_DIR \"${PROJECT_SOURCE_DIR}/contrib/systemd\")
  set(ZOR_UNIT_STAGING_DIR \"${PROJECT_BINARY_DIR}/systemd\")
  set(ZOR_UNIT_DIR \"${ZOR_SYSTEMD_UNITDIR}\")
  set(ZOR_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/zor_install_units.cmake\")")

# The package: zor2file_VERSION_ARCH.deb, its dependencies computed by
# dpkg-shlibdeps from the programs. scripts/build-deb.sh builds it with
# Debian's compiler and linker flags. CPACK_SET_DESTDIR makes the install step
# run with the prefix /usr (staged through DESTDIR), so the service names
# /usr/bin/zor2file.
set(CPACK_PACKAGE_NAME zor2file)
set(CPACK_PACKAGE_CONTACT "${ZOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "export the messages to one name from a ZOR message base")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zor2file appends the messages addressed to one name in a ZOR message base
to a plain text file, each message once: a pointer file remembers the last
message exported. lzhuf compresses and expands the LZHUF streams of such
bases, and zorinfo shows what a base holds and why a message was or was not
exported. systemd units run the export on a timer or when the base changes.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts, written out (contrib/debian): Debian's helpers
# generate none for template units.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/prerm ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
# After CPACK_STRIP_FILES: the .comment and .note sections go too.
set(CPACK_ZOR_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/zor_deb_strip.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
