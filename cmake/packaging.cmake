# Installation and the Debian package.
#
#   cmake --install build [--prefix DIR]   the service in sbin/, the tools in bin/,
#                                          the manual page in share/man/man8/, the
#                                          init script and the systemd unit
#   cd build && cpack -G DEB               zel-sim_<version>_<arch>.deb
#
# The package is made the same way in the native build (amd64) and in the cross
# build (armhf, from cmake/armhf.cmake). Its dependencies are written out below
# rather than detected: dpkg-shlibdeps cannot look at the libraries of another
# architecture.

include(GNUInstallDirs)

if(TARGET zel_sim)
  install(TARGETS zel_sim RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
foreach(_zel_tool zel_appliance zel_peer zel_cfgstore)
  if(TARGET ${_zel_tool})
    install(TARGETS ${_zel_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The manual page, compressed as Debian ships manual pages; -n leaves out the
# name and time stamp, so the same page always gives the same bytes.
set(_zel_man_src ${CMAKE_SOURCE_DIR}/packaging/zel_sim.8)
find_program(ZEL_GZIP gzip)
if(ZEL_GZIP)
  set(_zel_man_dir ${CMAKE_BINARY_DIR}/packaging)
  set(_zel_man ${_zel_man_dir}/zel_sim.8.gz)
  add_custom_command(
    OUTPUT ${_zel_man}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zel_man_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${_zel_man_src} ${_zel_man_dir}/zel_sim.8
    COMMAND ${ZEL_GZIP} -9 -n -f ${_zel_man_dir}/zel_sim.8
    DEPENDS ${_zel_man_src}
    COMMENT "Compressing the manual page zel_sim.8"
    VERBATIM)
  add_custom_target(zel_sim_manpage ALL DEPENDS ${_zel_man})
else()
  set(_zel_man ${_zel_man_src})
endif()
install(FILES ${_zel_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# /etc/init.d/zel_sim and /lib/systemd/system/zel_sim.service: placed at install
# time, beside a prefix that ends in /usr (see the script).
install(CODE "set(ZEL_PACKAGING_DIR \"${CMAKE_SOURCE_DIR}/packaging\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install_system_files.cmake)

# ---- Debian package ----

# Debian's name for the target's architecture.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _zel_proc)
if(_zel_proc MATCHES "^(arm|armv7.*|armhf)$")
  set(_zel_deb_arch armhf)
elseif(_zel_proc MATCHES "^(x86_64|amd64)$")
  set(_zel_deb_arch amd64)
elseif(_zel_proc MATCHES "^(aarch64|arm64)$")
  set(_zel_deb_arch arm64)
elseif(_zel_proc MATCHES "^i[3-6]86$")
  set(_zel_deb_arch i386)
else()
  set(_zel_deb_arch ${_zel_proc})
  message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; "
                  "the package says ${_zel_deb_arch}")
endif()

# Debian 12's own versions of the libraries the programs link (the C library,
# the C++ library and GCC's support library). The binaries are built with that
# release's compiler against its C library, so these versions are always enough;
# today's programs would also run with older ones (dpkg-shlibdeps finds
# libc6 2.34, libgcc-s1 3.4 and libstdc++6 11 on amd64), but a lower bound
# written by hand would silently go stale when the code starts to use newer
# symbols.
set(ZEL_DEB_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 12)"
    CACHE STRING "Depends field of the Debian package")
set(ZEL_DEB_MAINTAINER "zel_sim maintainers <zel-sim@example.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# Strip the programs in the package with the target's strip: the cross build's
# toolchain gives arm-linux-gnueabihf-strip.
if(CMAKE_CROSSCOMPILING AND CMAKE_STRIP AND CMAKE_CXX_COMPILER MATCHES "^(.*/)?([^/]+-)g\\+\\+$")
  get_filename_component(_zel_strip_name "${CMAKE_STRIP}" NAME)
  if(NOT _zel_strip_name MATCHES "^${CMAKE_MATCH_2}")
    message(WARNING "CMAKE_STRIP (${CMAKE_STRIP}) does not belong to the cross compiler; "
                    "the package's programs may not be stripped")
  endif()
endif()
set(CPACK_STRIP_FILES TRUE)

# cpack packs what the build has made: installing does not first build every
# target (the tests and benchmarks included), which would make cpack slow.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The control file lists each /etc file as a configuration file, so that
# upgrades keep local changes to the init script.
set(_zel_control_dir ${CMAKE_BINARY_DIR}/packaging/debian)
file(WRITE ${_zel_control_dir}/conffiles "/etc/init.d/zel_sim\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zel-sim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zel_sim")
set(CPACK_PACKAGE_CONTACT "${ZEL_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SIM-bank channel service of the appliance")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME zel-sim)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_zel_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ZEL_DEB_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_zel_control_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zel_sim relays the raw T=0 byte stream of each of up to 128 SIM cards to and
from a remote scheduling server over UDP or TCP, in signed and optionally
enciphered packets. It powers and resets the cards through GPIO lines, reads
the key pad, obeys commands written into the pipe /etc/ipin, publishes slot
state in the configuration store and can reboot the appliance on schedule.
.
The package holds the service (/usr/sbin/zel_sim) with its manual page, an
init script and a systemd unit, and the development tools: the appliance
simulator zel_appliance, the scheduling-server peer zel_peer and the
configuration store zel_cfgstore.")

include(CPack)
