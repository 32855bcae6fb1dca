# lt_lor_watch: following changes of LOR's files while the bridge runs.
add_library(lt_lor_watch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/event_debouncer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_watching.cpp)
target_link_libraries(lt_lor_watch PUBLIC lt_lor_bridge lt_fswatch)
