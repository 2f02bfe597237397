# Installing and packaging: the programs of ORVO_PROGRAMS (cmake/Targets.cmake),
# their manual pages, the documentation and the bash completion, each where
# a Linux system looks for it; and the Debian package (ORVO_PACKAGE).
# Included before the targets, for the package build's flags; orvo_install()
# lays out the install tree once every program is known.

option(ORVO_PACKAGE "The build of the Debian package: under /usr, hardened, pages compressed" OFF)
set(ORVO_PACKAGE_MAINTAINER "the orvolink authors <orvolink@invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# The package is laid out as Debian lays out its own: under /usr, built with
# the flags dpkg-buildflags gives every package (fortify, stack protector,
# relro, bind-now), without the tests unless asked for.
if(ORVO_PACKAGE)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
  set(BUILD_TESTING OFF CACHE BOOL "Build the testing tree.")
  foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            dpkg-buildflags --get ${flags}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE ORVO_${flags} OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE buildflagsStatus)
    if(NOT buildflagsStatus EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags failed: the package build needs dpkg-dev installed")
    endif()
  endforeach()
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} ${ORVO_CPPFLAGS} ${ORVO_CXXFLAGS}")
  # The folders of the checkout and of the build reach the objects (the
  # source paths and the compiler's working folder in the debug
  # information, which the build IDs are computed over): both are mapped
  # out, so that the same commit builds the same bytes wherever it is
  # checked out and built.  dpkg-buildflags maps the source folder only
  # when its path holds no space, and never the build folder.  The later
  # map wins for a build folder inside the checkout.
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                      "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} ${ORVO_LDFLAGS}")
endif()

include(GNUInstallDirs)

# The release's date, on the pages and in the package: SOURCE_DATE_EPOCH
# when the builder sets it, else the time of the last commit, so that the
# same sources build the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE commitTime OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE gitStatus)
  if(gitStatus EQUAL 0 AND commitTime MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commitTime})
  endif()
endif()
string(TIMESTAMP ORVO_RELEASE_DATE "%Y-%m-%d" UTC)

# The pages name the documentation directory of the prefix they were
# configured for, and the package is laid out under that same prefix.
function(orvo_install)
  get_property(programs GLOBAL PROPERTY ORVO_PROGRAMS)
  set(pages orvolink.7 orvolink-bridge.7)
  foreach(program ${programs})
    list(APPEND pages ${program}.1)
  endforeach()
  foreach(page ${pages})
    configure_file(docs/man/${page}.in man/${page} @ONLY)
  endforeach()
  # What the tests and CI check against: every program and page of the kit.
  string(REPLACE ";" "\n" programLines "${programs}")
  file(WRITE ${CMAKE_BINARY_DIR}/programs.txt "${programLines}\n")

  install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md docs/wire.md docs/bridge.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # bash-completion loads a command's completion from a file named after it.
  foreach(program ${programs})
    install(FILES ${ORVO_COMPLETION} RENAME ${program}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  endforeach()

  if(NOT ORVO_PACKAGE)
    foreach(page ${pages})
      string(REGEX MATCH "[0-9]$" section ${page})
      install(FILES ${CMAKE_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endforeach()
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    orvo_package_files("${programs}" "${pages}")
  endif()
  orvo_cpack()
endfunction()

# What Debian's policy asks of a package beyond the install tree: pages and
# changelog compressed without a name or a time in them, the licence in the
# machine-readable copyright file, the binaries stripped of what only the
# build needed.  The package is built by the kit's authors from its own
# tree, a native package in Debian's terms: its version is the kit's, and
# its one changelog is changelog.gz.
function(orvo_package_files programs pages)
  set(compressed "")
  foreach(page ${pages})
    add_custom_command(OUTPUT man/${page}.gz
                       COMMAND gzip -9n -c man/${page} > man/${page}.gz
                       DEPENDS ${CMAKE_BINARY_DIR}/man/${page} VERBATIM)
    list(APPEND compressed man/${page}.gz)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  string(TIMESTAMP ORVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(docs/debian/changelog.in debian/changelog @ONLY)
  add_custom_command(OUTPUT debian/changelog.gz
                     COMMAND gzip -9n -c debian/changelog > debian/changelog.gz
                     DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
  add_custom_target(package_files ALL DEPENDS ${compressed} debian/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The licence, as the copyright format lays it out: its body indented by
  # one space, a blank line as " .".
  file(READ LICENSE licence)
  string(REGEX REPLACE "^MIT License\n\n(Copyright \\(c\\) [^\n]*)\n\n" "" body "${licence}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holder "${licence}")
  set(holder ${CMAKE_MATCH_1})
  string(REGEX REPLACE "\n+$" "" body "${body}")
  string(REPLACE "\n\n" "\n.\n" body "${body}")
  string(REPLACE "\n" "\n " body "${body}")
  file(WRITE ${CMAKE_BINARY_DIR}/debian/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: orvolink\n\n"
       "Files: *\nCopyright: ${holder}\nLicense: Expat\n ${body}\n")
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The one override, and only while the Maintainer is the placeholder it
  # is about (docs/debian/lintian-overrides says why).
  if(ORVO_PACKAGE_MAINTAINER MATCHES "@invalid>$")
    install(FILES docs/debian/lintian-overrides RENAME orvolink
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
  endif()

  # As dh_strip does: no symbols, no compiler identification.
  foreach(program ${programs})
    install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment
                  --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                  COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endfunction()

macro(orvo_cpack)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME orvolink)
  set(CPACK_PACKAGE_VENDOR "the orvolink authors")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "load software into a handheld device through a parallel-port link cable")
  set(CPACK_PACKAGE_DESCRIPTION [[
Command-line programs that send system images (kadrix) and applications
(peloran) to a handheld device over a two-wire link cable on a PC's
parallel port, through ppdev or direct I/O; turn upgrade containers into
system images (movret); check a port before a transfer (orvoprobe); and
play the device on a virtual link (orvosim).]])
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVO_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # cpack runs apart from this configuration: it is told whether this is the
  # package build, and the time its timestamps come from.
  set(ORVO_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  configure_file(docs/debian/cpack-settings.cmake.in cpack-settings.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-settings.cmake)
  include(CPack)
endmacro()
