# lt_health: the show's health model (timecode, cloud link, events) and its JSON form.
add_library(lt_health STATIC
  ${CMAKE_CURRENT_LIST_DIR}/timecode_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/health.cpp)
target_link_libraries(lt_health PUBLIC lt_base nlohmann_json::nlohmann_json)
