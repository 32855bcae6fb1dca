# lt_lor_bridge: the LOR bridge at work (media cache, player API, sync, show state, integration).
add_library(lt_lor_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/media_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/player_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timecode_math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/player_api_http.cpp)
target_link_libraries(lt_lor_bridge PUBLIC lt_base lt_http nlohmann_json::nlohmann_json)
