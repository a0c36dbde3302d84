# Installation: the programs, our regbank, their manual pages, the three
# scripts, a sample configuration and the service units.
include(GNUInstallDirs)
set(TW_SHARE_DIR ${CMAKE_INSTALL_FULL_DATADIR}/tidewarden)
set(TW_LIBEXEC_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tidewarden)

# Every program but the test tools (property TW_NOT_INSTALLED), each with its
# manual page; the install test checks that no installed program lacks one.
foreach(prog IN LISTS TW_PROGRAMS)
  get_target_property(notInstalled ${prog} TW_NOT_INSTALLED)
  if(NOT notInstalled)
    install(TARGETS ${prog} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
file(GLOB TW_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
install(FILES ${TW_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Relative destinations follow the prefix given at install time; the service
# files name the configured prefix.
install(PROGRAMS scripts/writeback_log.sh scripts/switch_OpeGraph.sh scripts/switch_OpeGraph2.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tidewarden/scripts)
install(DIRECTORY config/addin/file/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tidewarden/sample-config)

set(SHARE_DIR ${TW_SHARE_DIR})
set(BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(LIBEXEC_DIR ${TW_LIBEXEC_DIR})
configure_file(packaging/tidewarden-start.in ${PROJECT_BINARY_DIR}/packaging/tidewarden-start @ONLY)
configure_file(packaging/tidewarden.service.in ${PROJECT_BINARY_DIR}/packaging/tidewarden.service @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/tidewarden-start
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tidewarden)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tidewarden.service DESTINATION lib/systemd/system)
configure_file(packaging/regbank.service.in ${PROJECT_BINARY_DIR}/packaging/regbank.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/regbank.service DESTINATION lib/systemd/system)
if(TW_PLANT)
  configure_file(packaging/tidewarden-plant.service.in ${PROJECT_BINARY_DIR}/packaging/tidewarden-plant.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/tidewarden-plant.service DESTINATION lib/systemd/system)
endif()
