# lt_winservice: the service's update check, download, manifest and hand-over to the applier.
add_library(lt_winservice STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp)
target_link_libraries(lt_winservice PUBLIC lt_base lt_platform lt_platform_services lt_http lt_endpoints
  nlohmann_json::nlohmann_json date::date-tz)
