lt_add_test(file_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_ops_test.cpp LIBS lt_file_ops lt_platform)
