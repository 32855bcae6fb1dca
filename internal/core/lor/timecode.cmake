# lt_lor_timecode: the Art-Net timecode listener of the LOR bridge.
add_library(lt_lor_timecode STATIC ${CMAKE_CURRENT_LIST_DIR}/timecode_listener.cpp)
target_link_libraries(lt_lor_timecode PUBLIC lt_artnet lt_base lt_platform)
