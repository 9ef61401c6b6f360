# The release archive, made from the shipping 32-bit build by tools/release.sh: both MSI packages,
# the programs and client library of both builds with the install scripts beside them, the client
# library's header and import libraries in sdk/, and a text for Windows users.
# The 64-bit build's files are taken from build/win64, which tools/release.sh builds first.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KORVEL_WIN64_DIR ${PROJECT_SOURCE_DIR}/build/win64 CACHE PATH "The 64-bit build the release archive takes")
  configure_file(${PROJECT_SOURCE_DIR}/install/README-Windows.txt.in ${PROJECT_BINARY_DIR}/README-Windows.txt
                 @ONLY NEWLINE_STYLE CRLF)
  file(GLOB KORVEL_SCRIPTS ${PROJECT_SOURCE_DIR}/install/*.cmd)

  install(FILES ${PROJECT_BINARY_DIR}/README-Windows.txt ${KORVEL_MSI}
          ${KORVEL_WIN64_DIR}/install/Korvel-${PROJECT_VERSION}-x64.msi DESTINATION .)
  install(TARGETS korvel_service korvel_count RUNTIME DESTINATION x86)
  install(FILES ${KORVEL_WIN64_DIR}/service/KorvelService.exe ${KORVEL_WIN64_DIR}/client/KorvelCount.exe
          DESTINATION x64)
  install(FILES ${KORVEL_SCRIPTS} DESTINATION x86)
  install(FILES ${KORVEL_SCRIPTS} DESTINATION x64)
  # The client library beside each build's client, and what developers build against in sdk/.
  install(TARGETS korvel_client_dll RUNTIME DESTINATION x86)
  install(FILES ${KORVEL_WIN64_DIR}/client/KorvelClient.dll DESTINATION x64)
  install(FILES ${KORVEL_CLIENT_HEADER} DESTINATION sdk/include)
  install(FILES ${KORVEL_CLIENT_IMPORT_LIB} DESTINATION sdk/lib/x86)
  install(FILES ${KORVEL_WIN64_DIR}/client/KorvelClient.lib DESTINATION sdk/lib/x64)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME Korvel)
  set(CPACK_PACKAGE_FILE_NAME Korvel-${PROJECT_VERSION})
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/build/release)
  include(CPack)
endif()
