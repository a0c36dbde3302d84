# Installation: the programs, our regbank, the three scripts, a sample
# configuration and the service unit.
include(GNUInstallDirs)
set(TW_SHARE_DIR ${CMAKE_INSTALL_FULL_DATADIR}/tidewarden)
set(TW_LIBEXEC_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tidewarden)

foreach(prog Tidewarden dongleprobe dirwatch regbank tidewarden-report esp3dump)
  if(TARGET ${prog})
    install(TARGETS ${prog} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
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
