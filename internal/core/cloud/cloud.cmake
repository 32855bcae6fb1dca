# lt_cloud_codec: the MessagePack forms of the cloud messages (used by the bridges and the stand-in).
add_library(lt_cloud_codec STATIC ${CMAKE_CURRENT_LIST_DIR}/codec.cpp)
target_link_libraries(lt_cloud_codec PUBLIC lt_base)
