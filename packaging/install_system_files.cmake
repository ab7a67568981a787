# Runs at install time (cmake --install, cpack): installs the init script, its
# log's logrotate rule and the systemd unit. They belong in /etc and /lib, beside /usr rather than under
# it, so with a prefix that ends in /usr (the package's, or a staging
# directory's .../usr) they go next to it; with any other prefix (/usr/local, a
# test directory) they stay under the prefix. DESTDIR is added by file(INSTALL).
#
# Expects ZEL_PACKAGING_DIR: the folder holding zel_sim.init, zel_sim.logrotate
# and zel_sim.service.

set(_zel_system_root "${CMAKE_INSTALL_PREFIX}")
if(_zel_system_root MATCHES "(^|/)usr/*$")
  string(REGEX REPLACE "/?usr/*$" "" _zel_system_root "${_zel_system_root}")
endif()

file(INSTALL DESTINATION "${_zel_system_root}/etc/init.d" TYPE PROGRAM
     RENAME zel_sim FILES "${ZEL_PACKAGING_DIR}/zel_sim.init")
file(INSTALL DESTINATION "${_zel_system_root}/etc/logrotate.d" TYPE FILE
     RENAME zel_sim FILES "${ZEL_PACKAGING_DIR}/zel_sim.logrotate")
file(INSTALL DESTINATION "${_zel_system_root}/lib/systemd/system" TYPE FILE
     FILES "${ZEL_PACKAGING_DIR}/zel_sim.service")
