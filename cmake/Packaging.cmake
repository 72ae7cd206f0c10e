# Installed extras (manual pages, pkg-config file) and the Debian packages built from the
# install rules:
#   libquennet1     component lib    the shared library
#   libquennet-dev  component dev    header, libquennet.so, quennet.pc
#   quennet-tools   component tools  the quennet tool and its manual page
#   switchbox       component app    the window, desktop entry, icon and manual page
# Every install rule names one of these components; `cpack` in the build folder writes the
# four .deb files.

add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)

# The .pc file finds its prefix from its own place, so it is right for any install prefix:
# /usr/local after a plain `cmake --install`, /usr in the packages.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix /prefix/${pc_dir} /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/quennet.pc.in quennet.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quennet.pc DESTINATION ${pc_dir} COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME switchbox)
set(CPACK_PACKAGE_VENDOR "Tarnvel")
set(CPACK_PACKAGE_CONTACT "Tarnvel Switchbox team <switchbox@tarnvel.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libquennet.so.1 in the build folder; the dependency on it comes from
# the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
# A shlibs file, and ldconfig on install and removal, for the package with the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libquennet1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# Makes the group that the udev rule hands the registers to (and runs ldconfig, which CPack
# would otherwise add itself).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/libquennet1/postinst)
set(CPACK_DEBIAN_LIB_DESCRIPTION "driver library for Tarnvel digital I/O cards
libquennet gives programs four calls to count the digital I/O cards of a
machine, read their names and read and write their registers. It also
carries simulated cards, kept in a bank file, so that programs run and are
tested without a card.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquennet-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for Tarnvel digital I/O cards (development files)
The header Quennet.h, the libquennet.so link and a pkg-config file, for
building programs that use libquennet.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quennet-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool for Tarnvel digital I/O cards
quennet lists the cards, reads, writes and watches their registers, and
adds, counts and removes simulated cards. Scriptable, with plain exit
codes. quennet serve makes the cards units of a Modbus TCP server; a
systemd unit for it is included, not enabled.")

set(CPACK_DEBIAN_APP_PACKAGE_NAME switchbox)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_APP_DESCRIPTION "desktop tool for Tarnvel digital I/O cards
Switchbox lists the digital I/O cards of a machine, shows the 12 inputs
of the chosen card live and switches its 12 outputs by hand.")

# python3-quennet: the Python package (python/), for Debian's python3 of the same minor
# version, with the library's code linked in. Its install rules and copyright are in python/.
if(QUENNET_PYTHON)
  math(EXPR python_next_minor "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quennet)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${python_next_minor})")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python package for Tarnvel digital I/O cards
import quennet gives test scripts and rig frameworks the cards of
libquennet with their named lines: set and get outputs and inputs by name,
wait for edges or iterate over them, pulse outputs and record every change,
with the quennet tool's labels file, timing and file formats.")
endif()

include(CPack)

cpack_add_component(lib)
cpack_add_component(dev DEPENDS lib)
cpack_add_component(tools DEPENDS lib)
cpack_add_component(app DEPENDS lib)

# Each package carries the licence as /usr/share/doc/PACKAGE/copyright, in Debian's
# machine-readable format (the MIT licence is "Expat" there), made from LICENSE.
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
foreach(component lib dev tools app)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component})
endforeach()
