# Installs the systemd unit with the paths of the prefix given at install time
# (the source names the default prefix, /usr/local), and beside it the socket
# unit found beside its source, which names no path. `cmake --install` runs it
# with unit_source, unit_build, bindir, datadir and unitdir set; an empty
# unitdir means PREFIX/lib/systemd/system.
foreach(dir bindir datadir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
if(unitdir STREQUAL "")
  set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
file(READ "${unit_source}" text)
string(REPLACE "/usr/local/share/container-api" "${datadir}/container-api" text "${text}")
string(REPLACE "/usr/local/bin/container-api" "${bindir}/container-api" text "${text}")
file(WRITE "${unit_build}/container-api.service" "${text}")
get_filename_component(unit_source_dir "${unit_source}" DIRECTORY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${unit_build}/container-api.service"
  "${unit_source_dir}/container-api.socket")
