# Running a program for its output on POSIX hosts; the Windows side is in platform_win_test.
if(NOT WIN32)
  lt_add_test(process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_posix_test.cpp LIBS lt_platform_services)
endif()
