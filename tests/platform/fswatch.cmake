lt_add_test(fswatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_watch_test.cpp LIBS lt_fswatch lt_platform TIMEOUT 60)
