# Installation rules and one Debian package per program (./run package).
#
# Programs go to /usr/sbin, the services' units to /lib/systemd/system and
# their example configurations to /etc (conffiles, so a changed file
# survives an upgrade).
include(GNUInstallDirs)

set(_velto_programs
  "VeltoServer|veltoserver|velto-server|Central server of the fleet: node links, web-application gate, gate jobs"
  "VeltoNode|veltonode|velto-node|Node agent: registration, host hub, jobs under a pseudo-terminal, account updates"
  "Glimra|glimra|glimra|VNC proxy for one remote-desktop session, TCP and WebSocket viewers, FBS recording"
  "Tamsel|tamsel|tamsel|Account-file diff and parallel re-owning or name-encoding of directory trees")
# The two programs that run as services.
set(_velto_services VeltoServer VeltoNode)

set(_components "")
foreach(entry ${_velto_programs})
  string(REPLACE "|" ";" f "${entry}")
  list(GET f 0 target)
  list(GET f 1 comp)
  list(GET f 2 pkg)
  list(GET f 3 summary)
  if(NOT TARGET ${target})
    continue()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT ${comp})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg}
          COMPONENT ${comp})
  list(APPEND _components ${comp})
  string(TOUPPER ${comp} COMP)
  set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${pkg})
  set(CPACK_COMPONENT_${COMP}_DESCRIPTION "${summary}")

  if(target IN_LIST _velto_services)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/${target}.service
            DESTINATION /lib/systemd/system COMPONENT ${comp})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/etc/${target}.ini DESTINATION /etc COMPONENT ${comp})
    set(_control ${CMAKE_BINARY_DIR}/packaging/${pkg})
    file(WRITE ${_control}/conffiles "/etc/${target}.ini\n")
    set(PROGRAM ${target})
    foreach(script postinst prerm postrm)
      configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in ${_control}/${script}
                     @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
    set(CPACK_DEBIAN_${COMP}_PACKAGE_CONTROL_EXTRA
        "${_control}/conffiles;${_control}/postinst;${_control}/prerm;${_control}/postrm")
    set(CPACK_DEBIAN_${COMP}_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  endif()
endforeach()

if(TARGET VeltoServer)
  # The fleet's certificate authority tool, over the openssl command line.
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/server/velto-pki DESTINATION ${CMAKE_INSTALL_SBINDIR}
          COMPONENT veltoserver)
endif()
if(TARGET VeltoNode)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/bin/jail ${PROJECT_SOURCE_DIR}/examples/bin/job.run
          DESTINATION ${CMAKE_INSTALL_DATADIR}/velto-node/examples COMPONENT veltonode)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velto)
set(CPACK_PACKAGE_VENDOR "Velto")
set(CPACK_PACKAGE_CONTACT "Velto developers <dev@velto.invalid>")
set(CPACK_PACKAGE_VERSION "1.0.0")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The build carries debug information; the installed programs do not need it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_VELTONODE_PACKAGE_DEPENDS "bash, coreutils, gzip, screen")
set(CPACK_DEBIAN_VELTOSERVER_PACKAGE_DEPENDS "bash, openssl")
set(CPACK_COMPONENTS_ALL ${_components})
include(CPack)
