lt_add_test(platform_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/net_interfaces_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/process_info_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tls_verify_test.cpp
  LIBS lt_platform lt_lor_registry lt_test_certificate)
