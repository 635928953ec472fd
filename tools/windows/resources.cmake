# quelvar_windows_resources(<target> <description>): the program's icon
# (assets/tray.ico), manifest and version resource, compiled by windres.
# The version is the project's (project() in CMakeLists.txt).
function(quelvar_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(PROGRAM_NAME ${target})
  set(PROGRAM_DESCRIPTION "${description}")
  set(PROGRAM_ICON ${CMAKE_SOURCE_DIR}/assets/tray.ico)
  set(dir ${CMAKE_BINARY_DIR}/windows-resources/${target})
  set(PROGRAM_MANIFEST ${dir}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/tools/windows/program.manifest.in ${PROGRAM_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/tools/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES
                              OBJECT_DEPENDS "${PROGRAM_MANIFEST};${PROGRAM_ICON}")
endfunction()
