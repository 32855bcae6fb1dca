# The Windows side of the platform layer, tested against the real Windows API (Wine in CI).
if(WIN32)
  # The program the process tests start hidden and end by its image name.
  add_executable(win_probe ${CMAKE_CURRENT_LIST_DIR}/win_probe.cpp)
  target_link_options(win_probe PRIVATE -municode)
  set_target_properties(win_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  lt_add_test(platform_win_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/win_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/win_stop_window_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/win_services_test.cpp ${CMAKE_CURRENT_LIST_DIR}/win_process_speed_test.cpp
    LIBS lt_platform lt_platform_services TIMEOUT 120)
  add_dependencies(platform_win_test win_probe)
endif()

# The connector itself under Wine: started with ForcePlatform = fpp, asked for its status page,
# then stopped with Ctrl+C, by the tray's polite end by image name and by the end of the session,
# and started again while the page's port is still held. Run by the host's shell, which drives
# Wine and sends the signals.
if(WIN32 AND TARGET lumitrove-lor)
  add_executable(end_by_name ${CMAKE_CURRENT_LIST_DIR}/end_by_name.cpp)
  target_link_libraries(end_by_name PRIVATE lt_platform_services)
  set_target_properties(end_by_name PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME connector_stop_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/connector_stop.sh $<TARGET_FILE:lumitrove-lor>
            $<TARGET_FILE:end_by_name> ${CMAKE_SOURCE_DIR}/scripts)
  # Alone in the run: it was once seen killed while other programs ran in the same Wine session.
  set_tests_properties(connector_stop_test PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  # What a shared machine holds: LOR's key in the 32-bit registry view, a connector already running.
  # Alone in the run as well: the first changes the session's registry, the second its logs.
  foreach(_lt_case wow64-registry second-connector)
    add_test(NAME connector_${_lt_case}_test
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/connector_machine_test.sh ${_lt_case} $<TARGET_FILE:lumitrove-lor>
              ${CMAKE_SOURCE_DIR}/scripts)
    set_tests_properties(connector_${_lt_case}_test PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
  endforeach()
endif()
