# Version resource and icon for the Windows programs (windres -O coff, through CMake's RC language).

# The page's favicon script draws the icon, so no binary image is kept in the repository.
find_program(LT_ICON_NODE node REQUIRED)
set(LT_PROGRAM_ICON ${CMAKE_BINARY_DIR}/resources/lumitrove.ico)
set(LT_ICON_SCRIPT ${CMAKE_SOURCE_DIR}/frontend/scripts/make-favicon.mjs)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LT_ICON_SCRIPT})
if(NOT EXISTS ${LT_PROGRAM_ICON} OR ${LT_ICON_SCRIPT} IS_NEWER_THAN ${LT_PROGRAM_ICON})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/resources)
  execute_process(COMMAND ${LT_ICON_NODE} ${LT_ICON_SCRIPT} ${LT_PROGRAM_ICON} RESULT_VARIABLE _lt_icon_result)
  if(NOT _lt_icon_result EQUAL 0)
    message(FATAL_ERROR "Drawing the programs' icon failed: ${LT_ICON_SCRIPT}")
  endif()
endif()

# lt_windows_program(<target> <description> [GUI]): GUI programs use the Windows subsystem, so
# starting them shows no console window.
function(lt_windows_program target description)
  cmake_parse_arguments(P "GUI" "" "" ${ARGN})
  set(rc ${CMAKE_BINARY_DIR}/resources/${target}.rc)
  # The strings are written into the resource script itself: windres hands -D values to its
  # preprocessor through a shell, which would strip their quotes.
  file(CONFIGURE OUTPUT ${rc} CONTENT
"#define VER_STR \"${PROJECT_VERSION}\"
#define VER_COMMA ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0
#define DESCRIPTION_STR \"${description}\"
#define INTERNAL_NAME_STR \"${target}\"
#define ORIGINAL_FILENAME_STR \"${target}.exe\"
#define ICON_FILE \"${LT_PROGRAM_ICON}\"
#define MANIFEST_FILE \"${CMAKE_SOURCE_DIR}/cmake/program.manifest\"
#include \"${CMAKE_SOURCE_DIR}/cmake/program.rc\"
")
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/program.rc;${CMAKE_SOURCE_DIR}/cmake/program.manifest;${LT_PROGRAM_ICON}")
  if(P_GUI)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
  endif()
endfunction()

lt_windows_program(lumitrove-lor "Lumitrove connector")
lt_windows_program(lumitrove-agent "Lumitrove service")
lt_windows_program(lumitrove-patcher "Lumitrove update applier")
lt_windows_program(lumitrove-tray "Lumitrove tray icon" GUI)
lt_windows_program(lumitrove-launch "Lumitrove launcher" GUI)
