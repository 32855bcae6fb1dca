# lt_xschedule: the xSchedule bridge (OSC decoder and listener).
add_library(lt_xschedule STATIC
  ${CMAKE_CURRENT_LIST_DIR}/osc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osc_listener.cpp)
target_link_libraries(lt_xschedule PUBLIC lt_fpp)
