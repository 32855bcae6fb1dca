# lt_fpp: the FPP bridge (event socket, playlist look-ahead, Remote Falcon log follower) and the
# preload and listener pieces the xSchedule bridge shares.
add_library(lt_fpp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fpp_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multisync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playlist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rf_follower.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unix_socket_listener.cpp)
target_link_libraries(lt_fpp PUBLIC lt_base lt_cloud lt_platform lt_http nlohmann_json::nlohmann_json)
