# The host facilities. Each one is a header with a *_posix.cpp and a *_win.cpp beside it; the
# host's file is chosen here, so nothing above this folder tests the host.
if(WIN32)
  set(_lt_host win)
else()
  set(_lt_host posix)
endif()

# lt_platform_core: descriptors, local time and thread priority, for the runtime library itself.
add_library(lt_platform_core STATIC ${CMAKE_CURRENT_LIST_DIR}/std_io_${_lt_host}.cpp)

# lt_platform: accounts, registry, console and known folders, stop signals, network interfaces,
# TLS trust and peer checks, followed files, the FPP event socket, the process's memory set-up, other processes
# (sessions, port owners) and the one-per-machine lock.
add_library(lt_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/accounts_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_interfaces_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop_signals_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_trust_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_verify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_file_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_datagram_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_memory_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_info_${_lt_host}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/machine_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/machine_lock_${_lt_host}.cpp)
target_link_libraries(lt_platform PUBLIC lt_base lt_asio)
if(WIN32)
  target_sources(lt_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tls_verify_win.cpp)
  target_link_libraries(lt_platform PUBLIC iphlpapi ws2_32 crypt32 shell32 ole32 uuid advapi32 user32 wtsapi32)
endif()
