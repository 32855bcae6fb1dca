lt_add_test(cloud_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp LIBS lt_cloud_codec TIMEOUT 60)
lt_add_test(cloud_send_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/send_queue_test.cpp
  LIBS lt_cloud nlohmann_json::nlohmann_json TIMEOUT 120)
lt_add_test(cloud_link_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_unit_test.cpp
  LIBS lt_cloud nlohmann_json::nlohmann_json TIMEOUT 120)
lt_add_test(cloud_link_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_integration_test.cpp
  LIBS lt_cloud nlohmann_json::nlohmann_json TIMEOUT 240)
if(NOT WIN32)
  add_dependencies(cloud_link_integration_test lumitrove-cloud-standin)
endif()
