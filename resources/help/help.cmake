# The program's help, compiled at build time beside the program (included by app/CMakeLists.txt
# once the KoaDiscTwin target exists): KoaDiscTwin.chm, KoaDiscTwinTS.chm and help/protected.html.
find_program(KOA_CHMCMD chmcmd)
if(NOT KOA_CHMCMD)
  message(WARNING "chmcmd (Debian package fp-utils) was not found: the program is built without its help")
  return()
endif()
set(koa_help_src ${CMAKE_SOURCE_DIR}/resources/help)
set(koa_help_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
file(GLOB_RECURSE koa_help_inputs CONFIGURE_DEPENDS ${koa_help_src}/main/*.htm)
add_custom_command(
  OUTPUT ${koa_help_out}/KoaDiscTwin.chm ${koa_help_out}/KoaDiscTwinTS.chm ${koa_help_out}/help/protected.html
  COMMAND ${CMAKE_COMMAND} -DSRC=${koa_help_src} -DOUT=${koa_help_out} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/help
          -DCHMCMD=${KOA_CHMCMD} -P ${koa_help_src}/make_help.cmake
  DEPENDS ${koa_help_inputs} ${koa_help_src}/troubleshooting/topics.txt ${koa_help_src}/make_help.cmake
  COMMENT "Compiling the program's help"
  VERBATIM)
add_custom_target(koa_help ALL DEPENDS ${koa_help_out}/KoaDiscTwin.chm)
add_dependencies(KoaDiscTwin koa_help)
if(TARGET koa_app_core_tests)
  add_dependencies(koa_app_core_tests koa_help)
endif()
include(GNUInstallDirs)
install(FILES ${koa_help_out}/KoaDiscTwin.chm ${koa_help_out}/KoaDiscTwinTS.chm DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${koa_help_out}/help/protected.html DESTINATION ${CMAKE_INSTALL_BINDIR}/help)
