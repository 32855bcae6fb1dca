# lt_lor_bridge: the LOR bridge at work (media cache, player API, sync, show state, integration).
add_library(lt_lor_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/media_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/player_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timecode_math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/player_api_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/integration.cpp)
target_link_libraries(lt_lor_bridge PUBLIC lt_runtime lt_http lt_lor_files lt_lor_registry lt_lor_timecode lt_cloud_codec lt_health nlohmann_json::nlohmann_json)
