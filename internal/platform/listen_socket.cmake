# lt_listen_socket: exclusive use of a listening address (a no-op where the host already refuses a
# second bind).
if(WIN32)
  add_library(lt_listen_socket STATIC ${CMAKE_CURRENT_LIST_DIR}/listen_socket_win.cpp)
  target_link_libraries(lt_listen_socket PUBLIC lt_asio ws2_32)
else()
  add_library(lt_listen_socket STATIC ${CMAKE_CURRENT_LIST_DIR}/listen_socket_posix.cpp)
  target_link_libraries(lt_listen_socket PUBLIC lt_asio)
endif()
