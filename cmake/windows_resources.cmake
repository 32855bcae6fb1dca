# Version resource and icon for the Windows programs, compiled with windres.

find_program(LT_ICON_NODE node REQUIRED)
set(LT_PROGRAM_ICON ${CMAKE_BINARY_DIR}/resources/lumitrove.ico)
# The page's favicon script draws the icon, so no binary image is kept in the repository.
add_custom_command(OUTPUT ${LT_PROGRAM_ICON}
  COMMAND ${LT_ICON_NODE} ${CMAKE_SOURCE_DIR}/frontend/scripts/make-favicon.mjs ${LT_PROGRAM_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/frontend/scripts/make-favicon.mjs
  COMMENT "Drawing the programs' icon"
  VERBATIM)

# lt_windows_program(<target> <description> [GUI]): GUI programs use the Windows subsystem, so
# starting them shows no console window.
function(lt_windows_program target description)
  cmake_parse_arguments(P "GUI" "" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/resources/${target})
  file(CONFIGURE OUTPUT ${dir}/program_info.h CONTENT
"#define DESCRIPTION_STR \"${description}\"
#define INTERNAL_NAME_STR \"${target}\"
#define ORIGINAL_FILENAME_STR \"${target}.exe\"
#define ICON_FILE \"${LT_PROGRAM_ICON}\"
")
  set(object ${dir}/${target}.res.o)
  # windres hands -D values to the preprocessor through a shell, hence the escaped quotes.
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_RC_COMPILER} -O coff
      -DVER_STR=\\\"${PROJECT_VERSION}\\\"
      -DVER_COMMA=${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0
      -I${dir} -i ${CMAKE_SOURCE_DIR}/cmake/program.rc -o ${object}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/program.rc ${dir}/program_info.h ${LT_PROGRAM_ICON}
    COMMENT "Version resource of ${target}"
    VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${object})
  if(P_GUI)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
  endif()
endfunction()

lt_windows_program(lumitrove-lor "Lumitrove connector")
lt_windows_program(lumitrove-agent "Lumitrove service")
lt_windows_program(lumitrove-patcher "Lumitrove update applier")
lt_windows_program(lumitrove-tray "Lumitrove tray icon" GUI)
lt_windows_program(lumitrove-launch "Lumitrove launcher" GUI)
