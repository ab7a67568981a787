# Installation and the Debian packages.
#
#   cmake --install build [--prefix DIR]   everything: the service in sbin/, the
#                                          tools in bin/, the manual pages, the
#                                          init script, the systemd unit and the
#                                          logrotate rule
#   cd build && cpack -G DEB               two packages from the one build:
#     zel-sim_<version>_<arch>.deb         the service for the appliance (the
#                                          "service" component)
#     zel-sim-tools_<version>_<arch>.deb   the simulated appliance, the
#                                          configuration store and the server
#                                          peer with its PC/SC bridge ("tools")
#
# Both are made the same way in the native build (amd64) and in the cross
# build (armhf, from cmake/armhf.cmake); only their dependencies are found
# differently (below).

include(GNUInstallDirs)

if(TARGET zel_sim)
  install(TARGETS zel_sim RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
endif()
set(_zel_tools)
foreach(_zel_tool zel_appliance zel_peer zel_cfgstore)
  if(TARGET ${_zel_tool})
    install(TARGETS ${_zel_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    list(APPEND _zel_tools ${_zel_tool})
  endif()
endforeach()

# A stripped program still carries the compiler's name and version in its
# .comment section, which nothing reads; Debian's own packages drop it too.
# Done only where the install strips (cpack, cmake --install --strip).
if(CMAKE_OBJCOPY)
  foreach(_zel_prog zel_sim ${_zel_tools})
    if(_zel_prog STREQUAL zel_sim)
      set(_zel_dir ${CMAKE_INSTALL_SBINDIR})
      set(_zel_comp service)
    else()
      set(_zel_dir ${CMAKE_INSTALL_BINDIR})
      set(_zel_comp tools)
    endif()
    if(TARGET ${_zel_prog})
      install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_zel_dir}/${_zel_prog}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${_zel_comp})
    endif()
  endforeach()
endif()

# Files compressed as Debian ships manual pages and changelogs: gzip -9n
# leaves out the name and time stamp, so the same text always gives the same
# bytes. Each source file packaging/NAME becomes build/packaging/NAME.gz.
find_program(ZEL_GZIP gzip REQUIRED)
set(_zel_gz_dir ${CMAKE_BINARY_DIR}/packaging)
function(zel_gzipped out_var name)
  set(_src ${CMAKE_SOURCE_DIR}/packaging/${name})
  set(_out ${_zel_gz_dir}/${name}.gz)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zel_gz_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${_src} ${_zel_gz_dir}/${name}
    COMMAND ${ZEL_GZIP} -9 -n -f ${_zel_gz_dir}/${name}
    DEPENDS ${_src}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()

zel_gzipped(_zel_man8 zel_sim.8)
zel_gzipped(_zel_changelog changelog)
set(_zel_gz_files ${_zel_man8} ${_zel_changelog})
install(FILES ${_zel_man8} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT service)
foreach(_zel_tool IN LISTS _zel_tools)
  zel_gzipped(_zel_man1 ${_zel_tool}.1)
  list(APPEND _zel_gz_files ${_zel_man1})
  install(FILES ${_zel_man1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
add_custom_target(zel_packaging_files ALL DEPENDS ${_zel_gz_files})

# The copyright file and the changelog in each package's documentation
# folder, and each package's lintian overrides (the reasons are in the files).
# The version is native (no Debian revision: the packaging is part of the
# project), and a native package's changelog is changelog.gz.
foreach(_zel_comp service tools)
  if(_zel_comp STREQUAL service)
    set(_zel_pkg zel-sim)
  else()
    set(_zel_pkg zel-sim-tools)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_zel_pkg} COMPONENT ${_zel_comp})
  install(FILES ${_zel_changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_zel_pkg} COMPONENT ${_zel_comp})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${_zel_pkg}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${_zel_pkg} COMPONENT ${_zel_comp})
endforeach()

# The changelog's newest entry names the version the packages carry.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog _zel_changelog_top LIMIT_COUNT 1)
if(NOT _zel_changelog_top MATCHES "^zel-sim \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog starts with \"${_zel_changelog_top}\": "
                  "add an entry for version ${PROJECT_VERSION}")
endif()

# The status page's CGI program, where Debian's web servers look for CGI
# programs (BusyBox httpd runs it through a link in its cgi-bin folder), and
# an example configuration of BusyBox httpd that asks for a password.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/zel_sim_status.cgi DESTINATION lib/cgi-bin
        RENAME zel_sim_status COMPONENT service)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/httpd.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zel-sim/examples COMPONENT service)

# /etc/init.d/zel_sim, /etc/logrotate.d/zel_sim and
# /lib/systemd/system/zel_sim.service: placed at install time, beside a prefix
# that ends in /usr (see the script).
install(CODE "set(ZEL_PACKAGING_DIR \"${CMAKE_SOURCE_DIR}/packaging\")" COMPONENT service)
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install_system_files.cmake COMPONENT service)

# ---- Debian packages ----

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
                  "the packages say ${_zel_deb_arch}")
endif()

# Dependencies. The native build has dpkg-shlibdeps work them out from the
# libraries each program links: the C library alone for the service (built
# without exceptions and with GCC's support library linked in, it needs
# neither libstdc++ nor libgcc_s), and the C, C++ and GCC support libraries
# and libpcsclite1 for the tools.
#
# The cross build cannot do that: dpkg-shlibdeps looks a library up in the
# package database of the build machine, which holds no armhf libraries, so
# there they are written out below. The versions are Debian 12's own, whose
# compiler and C library build the programs, so they are always enough (a
# lower bound found by hand would silently go stale once the code uses newer
# symbols). The armhf simulator has reader slots, and so needs libpcsclite1,
# only where the target's pcsc-lite was found.
find_program(ZEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CMAKE_CROSSCOMPILING OR NOT ZEL_DPKG_SHLIBDEPS)
  set(_zel_tools_depends "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 12)")
  if(ZEL_HAVE_PCSC)
    string(APPEND _zel_tools_depends ", libpcsclite1 (>= 1.9)")
  endif()
  set(ZEL_DEB_SERVICE_DEPENDS "libc6 (>= 2.36)"
      CACHE STRING "Depends of the service package where dpkg-shlibdeps cannot be used")
  set(ZEL_DEB_TOOLS_DEPENDS "${_zel_tools_depends}"
      CACHE STRING "Depends of the tools package where dpkg-shlibdeps cannot be used")
  set(CPACK_DEBIAN_SERVICE_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "${ZEL_DEB_SERVICE_DEPENDS}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ZEL_DEB_TOOLS_DEPENDS}")
  if(NOT CMAKE_CROSSCOMPILING)
    message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): "
                   "the packages' dependencies are written out")
  endif()
else()
  set(CPACK_DEBIAN_SERVICE_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
endif()

# A build configured while the field held a placeholder keeps it in its cache.
if(ZEL_DEB_MAINTAINER STREQUAL "zel_sim maintainers <zel-sim@example.invalid>")
  unset(ZEL_DEB_MAINTAINER CACHE)
endif()
set(ZEL_DEB_MAINTAINER "zel_sim <zel-sim@example.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

# Strip the programs in the packages with the target's strip: the cross
# build's toolchain gives arm-linux-gnueabihf-strip.
if(CMAKE_CROSSCOMPILING AND CMAKE_STRIP AND CMAKE_CXX_COMPILER MATCHES "^(.*/)?([^/]+-)g\\+\\+$")
  get_filename_component(_zel_strip_name "${CMAKE_STRIP}" NAME)
  if(NOT _zel_strip_name MATCHES "^${CMAKE_MATCH_2}")
    message(WARNING "CMAKE_STRIP (${CMAKE_STRIP}) does not belong to the cross compiler; "
                    "the packages' programs may not be stripped")
  endif()
endif()
set(CPACK_STRIP_FILES TRUE)

# cpack packs what the build has made: installing does not first build every
# target (the tests and benchmarks included), which would make cpack slow.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The service package's control file lists its /etc files as configuration
# files, so that upgrades keep local changes to the init script and the
# logrotate rule.
set(_zel_control_dir ${CMAKE_BINARY_DIR}/packaging/debian)
file(WRITE ${_zel_control_dir}/conffiles "/etc/init.d/zel_sim\n/etc/logrotate.d/zel_sim\n")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service tools)
set(CPACK_PACKAGE_NAME zel-sim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zel_sim")
set(CPACK_PACKAGE_CONTACT "${ZEL_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE zel-sim)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_zel_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME zel-sim)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${_zel_control_dir}/conffiles)
# The rule in /etc/logrotate.d does nothing without logrotate, which the
# appliance need not have.
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS logrotate)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "SIM-bank channel service of the appliance
zel_sim relays the raw T=0 byte stream of each of up to 128 SIM cards to and
from a remote scheduling server over UDP or TCP, in signed and optionally
enciphered packets. It powers and resets the cards through GPIO lines, reads
the key pad, obeys commands written into the pipe /etc/ipin, publishes slot
state in the configuration store and can reboot the appliance on schedule.
.
The package holds the service (/usr/sbin/zel_sim) with its manual page, an
init script, a systemd unit, a logrotate rule for the init script's log, and
a read-only status page for the web server as a CGI program
(/usr/lib/cgi-bin/zel_sim_status) with an example BusyBox httpd
configuration. It enables nothing by itself.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zel-sim-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "development tools for the zel_sim SIM-bank service
Programs that stand in for what surrounds the zel_sim service, so that it can
be run and tested off the appliance.
.
zel_appliance simulates the appliance under a root directory: SIM ports with
simulated cards (or cards in PC/SC readers), the GPIO driver, the
configuration store and the command pipe. zel_cfgstore serves the
configuration store on its own. zel_peer plays the scheduling server: it
prints every channel's packets, talks to a channel's SIM card from a script
and offers the card to PC/SC programs as a virtual card (the PC/SC bridge).")

include(CPack)
