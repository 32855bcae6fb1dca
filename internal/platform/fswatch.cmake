# lt_fswatch: folder change watching (inotify on Linux, ReadDirectoryChangesW on Windows).
if(WIN32)
  set(_lt_fswatch_host ${CMAKE_CURRENT_LIST_DIR}/fs_watch_win.cpp)
else()
  set(_lt_fswatch_host ${CMAKE_CURRENT_LIST_DIR}/fs_watch_inotify.cpp)
endif()
add_library(lt_fswatch STATIC ${CMAKE_CURRENT_LIST_DIR}/fs_watch_text.cpp ${_lt_fswatch_host})
target_link_libraries(lt_fswatch PUBLIC lt_base)
