# lt_platform_services: other programs, the service manager, the event log, opening pages.
add_library(lt_platform_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/process_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_icon_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_menu_text.cpp)
target_link_libraries(lt_platform_services PUBLIC lt_platform lt_base)
