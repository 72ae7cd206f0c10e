# Installed extras (manual pages, pkg-config file, CMake package) and the Debian packages
# built from the install rules. Every install rule names a component, and each component
# is one package, declared below with debian_package(); `cpack` in the build folder writes
# the .deb files.

add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)

# quennet.pc names the install prefix, so that pkg-config drops system folders such as
# /usr/include. Written at install time, when the prefix is known: /usr/local after a plain
# `cmake --install`, /usr in the packages, whatever --prefix gives. Straight to its place, so
# that an install as root leaves nothing of root's in the build folder.
set(pc_file ${CMAKE_INSTALL_LIBDIR}/pkgconfig/quennet.pc)
install(CODE "
  block()
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${pc_file}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/quennet.pc.in\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${pc_file}\" @ONLY)
  endblock()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${pc_file}\")"
  COMPONENT dev)

# find_package(quennet) with the imported target quennet::quennet; the targets file finds
# the prefix from its own place.
include(CMakePackageConfigHelpers)
set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quennet)
write_basic_package_version_file(quennetConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(EXPORT quennet NAMESPACE quennet:: FILE quennetTargets.cmake
  DESTINATION ${cmake_package_dir} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quennetConfig.cmake
  ${PROJECT_BINARY_DIR}/quennetConfigVersion.cmake DESTINATION ${cmake_package_dir} COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME switchbox)
set(CPACK_PACKAGE_VENDOR "Tarnvel")
set(CPACK_PACKAGE_CONTACT "Tarnvel Switchbox team <switchbox@tarnvel.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# After CPack's strip, the sections that Debian's dh_strip removes too (.comment, .note).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianStrip.cmake)
set(CPACK_DEBIAN_STRIP ${CMAKE_STRIP})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE switchbox)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libquennet.so.1 in the build folder; the dependency on it comes from
# the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
# A shlibs file for the package with the library (its symbols file is in packaging/).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Control files as Debian's tools write them: scripts 0755, the rest 0644.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Every package carries the licence as /usr/share/doc/PACKAGE/copyright, in Debian's
# machine-readable format (the MIT licence is "Expat" there), made from LICENSE, and the
# changelog.Debian.gz made from packaging/changelog, whose first entry must be this version.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n(.*)")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\"")
endif()
set(copyright ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" license_terms)
# A field's continuation lines start with a space; an empty line is written " .".
string(REPLACE "\n\n" "\n.\n" license_terms "${license_terms}")
string(REPLACE "\n" "\n " license_terms " ${license_terms}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in copyright @ONLY)

file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
set(package_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(NOT changelog_top MATCHES "^${CPACK_DEBIAN_PACKAGE_SOURCE} \\(${package_version}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry is not ${CPACK_DEBIAN_PACKAGE_SOURCE} (${package_version}): ${changelog_top}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_command(OUTPUT changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog changelog.Debian
  COMMAND ${GZIP_EXECUTABLE} -9nf changelog.Debian
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing changelog.Debian"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS changelog.Debian.gz)

# debian_package(COMPONENT NAME SECTION [DEPENDS COMPONENT...] [CONTROL FILE...] DESCRIPTION TEXT)
# declares the package of a component: its name, section, the components whose packages it
# needs (at this very version), its control files (maintainer scripts, triggers, symbols) from
# packaging/NAME/, and its description, synopsis first. The package gets the copyright file,
# the changelog, and the lintian overrides of packaging/lintian-overrides followed by those of
# packaging/NAME/lintian-overrides when there is one.
set(package_components)
function(debian_package component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SECTION;DESCRIPTION" "DEPENDS;CONTROL")
  string(TOUPPER ${component} upper)
  set(folder ${PROJECT_SOURCE_DIR}/packaging/${arg_NAME})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${arg_NAME} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${arg_DESCRIPTION}" PARENT_SCOPE)
  list(TRANSFORM arg_CONTROL PREPEND ${folder}/)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${arg_CONTROL} PARENT_SCOPE)
  set(package_depends_${component} ${arg_DEPENDS} PARENT_SCOPE)
  set(package_components ${package_components} ${component} PARENT_SCOPE)

  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${arg_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${doc} COMPONENT ${component})
  set(override_files ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)
  if(EXISTS ${folder}/lintian-overrides)
    list(APPEND override_files ${folder}/lintian-overrides)
  endif()
  set(overrides)
  foreach(file IN LISTS override_files)
    file(READ ${file} text)
    string(APPEND overrides "${text}\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${override_files})
  file(CONFIGURE OUTPUT lintian-overrides/${arg_NAME} CONTENT "${overrides}" @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides/${arg_NAME}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endfunction()

# The library's package makes the group that the udev rule hands the registers to; the ldconfig
# trigger keeps the loader's cache current. Its postrm stands in for CPack's, which would run
# ldconfig.
debian_package(lib NAME libquennet1 SECTION libs
  CONTROL postinst postrm triggers symbols
  DESCRIPTION "driver library for Tarnvel digital I/O cards
libquennet gives programs four calls to count the digital I/O cards of a
machine, read their names and read and write their registers. It also
carries simulated cards, kept in a bank file, so that programs run and are
tested without a card.")

debian_package(dev NAME libquennet-dev SECTION libdevel DEPENDS lib
  DESCRIPTION "driver library for Tarnvel digital I/O cards (development files)
The header Quennet.h, the libquennet.so link, a pkg-config file and a CMake
package (find_package(quennet), target quennet::quennet), for building
programs that use libquennet.")

# The systemd unit's maintainer scripts: known to systemd on install, stopped on removal,
# every enable link gone on purge; never enabled by the package.
debian_package(tools NAME quennet-tools SECTION electronics DEPENDS lib
  CONTROL postinst prerm postrm
  DESCRIPTION "command-line tool for Tarnvel digital I/O cards
quennet lists the cards, reads, writes and watches their registers, and
adds, counts and removes simulated cards. Scriptable, with plain exit
codes. quennet serve makes the cards units of a Modbus TCP server; a
systemd unit for it, serving boards and remote devices, is included, not
enabled.")

debian_package(app NAME switchbox SECTION electronics DEPENDS lib
  DESCRIPTION "desktop tool for Tarnvel digital I/O cards
Switchbox lists the digital I/O cards of a machine, shows the 12 inputs
of the chosen card live and switches its 12 outputs by hand.")

# The Python package (python/), for Debian's python3 of the same minor version, with the
# library's code linked in: it needs no other package of ours.
if(QUENNET_PYTHON)
  debian_package(python NAME python3-quennet SECTION python
    DESCRIPTION "Python package for Tarnvel digital I/O cards
import quennet gives test scripts and rig frameworks the cards of
libquennet with their named lines: set and get outputs and inputs by name,
wait for edges or iterate over them, pulse outputs and record every change,
with the quennet tool's labels file, timing and file formats.")
  math(EXPR python_next_minor "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${python_next_minor})")
endif()

include(CPack)

foreach(component IN LISTS package_components)
  cpack_add_component(${component} DEPENDS ${package_depends_${component}})
endforeach()
