add_library(lt_lor_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/registry_value.cpp)
target_link_libraries(lt_lor_registry PUBLIC lt_base lt_platform)
