# Runs at install time (QZ_DIST_DIR set by the caller): lays out the
# install root. An operator's existing configuration is never replaced.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(prefix "${CMAKE_INSTALL_PREFIX}")

foreach(dir bin logs etc etc/snmp var/run var/lib/qzd/config var/lib/qzup2d
            var/lib/qzup2d/metrics var/lib/snmp lib/systemd/system)
  file(MAKE_DIRECTORY "${root}/${dir}")
endforeach()
# The answer caches hold copies of synchronised files (some of them keys
# for root-only places): nobody else lists or reads them. Others may only
# pass through var/lib/qzup2d to its metrics directory, for a metrics
# collector that runs as another user.
file(CHMOD "${root}/var/lib/qzd/config" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(CHMOD "${root}/var/lib/qzup2d" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_EXECUTE WORLD_EXECUTE)

# The example configuration names the default root; adapt it to this one.
file(READ "${QZ_DIST_DIR}/qzup2d.conf" conf)
string(REPLACE "/usr/local/quenzar" "${prefix}" conf "${conf}")
if(EXISTS "${root}/etc/qzup2d.conf")
  message(STATUS "Kept: ${root}/etc/qzup2d.conf")
else()
  message(STATUS "Installing: ${root}/etc/qzup2d.conf")
  file(WRITE "${root}/etc/qzup2d.conf" "${conf}")
  # It holds the download password: not for other users.
  file(CHMOD "${root}/etc/qzup2d.conf" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
if(NOT EXISTS "${root}/etc/snmp/qzup2d-snmp.conf")
  message(STATUS "Installing: ${root}/etc/snmp/qzup2d-snmp.conf")
  file(COPY "${QZ_DIST_DIR}/qzup2d-snmp.conf" DESTINATION "${root}/etc/snmp")
endif()

set(QZ_ROOT "${prefix}")
configure_file("${QZ_DIST_DIR}/qzup2d.service.in" "${root}/lib/systemd/system/qzup2d.service"
               @ONLY)
message(STATUS "Installing: ${root}/lib/systemd/system/qzup2d.service")
