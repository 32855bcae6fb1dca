add_library(lt_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/registry_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_win.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_interfaces_posix.cpp)
target_link_libraries(lt_platform PUBLIC lt_base)
