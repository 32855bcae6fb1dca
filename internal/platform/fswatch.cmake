# lt_fswatch: folder change watching (inotify; a ReadDirectoryChangesW version is not written yet).
add_library(lt_fswatch STATIC ${CMAKE_CURRENT_LIST_DIR}/fs_watch_inotify.cpp)
target_link_libraries(lt_fswatch PUBLIC lt_base)
