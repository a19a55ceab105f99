# Installation rules and one Debian package per program (./run package).
include(GNUInstallDirs)

set(_velto_programs
  "VeltoServer|veltoserver|velto-server|Central server of the fleet: node links, web-application gate, gate jobs"
  "VeltoNode|veltonode|velto-node|Node agent: registration, host hub, jobs under a pseudo-terminal, account updates"
  "Glimra|glimra|glimra|VNC proxy for one remote-desktop session, TCP and WebSocket viewers, FBS recording"
  "Tamsel|tamsel|tamsel|Account-file diff and parallel re-owning or name-encoding of directory trees")

set(_components "")
foreach(entry ${_velto_programs})
  string(REPLACE "|" ";" f "${entry}")
  list(GET f 0 target)
  list(GET f 1 comp)
  list(GET f 2 pkg)
  list(GET f 3 summary)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT ${comp})
    list(APPEND _components ${comp})
    string(TOUPPER ${comp} COMP)
    set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${pkg})
    set(CPACK_COMPONENT_${COMP}_DESCRIPTION "${summary}")
  endif()
endforeach()

# Services: unit files and example configurations (installed as /etc/NAME.ini,
# one of the places the programs look for their configuration).
if(TARGET VeltoServer)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/VeltoServer.service
          DESTINATION lib/systemd/system COMPONENT veltoserver)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/etc/VeltoServer.ini
          DESTINATION /etc COMPONENT veltoserver)
endif()
if(TARGET VeltoNode)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/VeltoNode.service
          DESTINATION lib/systemd/system COMPONENT veltonode)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/etc/VeltoNode.ini
          DESTINATION /etc COMPONENT veltonode)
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
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VELTONODE_PACKAGE_DEPENDS "bash, coreutils, gzip, screen")
set(CPACK_DEBIAN_VELTOSERVER_PACKAGE_CONTROL_EXTRA "")
set(CPACK_COMPONENTS_ALL ${_components})
include(CPack)
