# lt_update_files: the SHA-256 and the installed version file, shared by the service and the applier.
add_library(lt_update_files STATIC ${CMAKE_CURRENT_LIST_DIR}/update_files.cpp)
target_link_libraries(lt_update_files PUBLIC lt_base lt_file_ops OpenSSL::Crypto)

# lt_winservice: the service's update check, download, manifest and hand-over to the applier.
add_library(lt_winservice STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp)
target_link_libraries(lt_winservice PUBLIC lt_base lt_platform lt_platform_services lt_http lt_endpoints
  lt_update_files lt_file_ops lt_zone_data nlohmann_json::nlohmann_json date::date-tz)
