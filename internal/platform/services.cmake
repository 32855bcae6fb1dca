# lt_platform_services: other programs, the service manager, the event log, opening pages, the
# notification-area icon.
add_library(lt_platform_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/process_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_icon_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_menu_text.cpp)
target_link_libraries(lt_platform_services PUBLIC lt_platform lt_base)
if(WIN32)
  target_link_libraries(lt_platform_services PUBLIC user32 shell32 advapi32)
endif()
