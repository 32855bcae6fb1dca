lt_add_test(cloud_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp LIBS lt_cloud_codec TIMEOUT 60)
