# lt_cloud_codec: the MessagePack forms of the cloud messages (used by the bridges and the stand-in).
add_library(lt_cloud_codec STATIC ${CMAKE_CURRENT_LIST_DIR}/codec.cpp)
target_link_libraries(lt_cloud_codec PUBLIC lt_base)

# lt_cloud: the connection, the send queue, the media catalogue and the clock-skew monitor.
add_library(lt_cloud STATIC
  ${CMAKE_CURRENT_LIST_DIR}/send_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock_skew.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cloud_link.cpp)
target_link_libraries(lt_cloud PUBLIC lt_cloud_codec lt_endpoints lt_platform lt_base lt_health)
