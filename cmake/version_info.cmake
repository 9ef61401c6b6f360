# korvel_version_info(TARGET NAME DESCRIPTION): gives the program a version resource (the
# project's version, the product "Korvel" and the description) and an application manifest
# (run as invoker, the Windows versions it is made for).
function(korvel_version_info target name description)
  set(KORVEL_FILE_NAME ${name})
  set(KORVEL_FILE_DESCRIPTION ${description})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KORVEL_MANIFEST_ARCH amd64)
  else()
    set(KORVEL_MANIFEST_ARCH x86)
  endif()
  set(KORVEL_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/app.manifest.in ${KORVEL_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
endfunction()
