# lt_http: the shared GET client over Beast (plain and TLS).
add_library(lt_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp)
target_link_libraries(lt_http PUBLIC lt_base lt_asio lt_platform)
