# lt_zone_data: the zone library pointed at the host's zone data (shipped beside the programs on
# Windows).
add_library(lt_zone_data STATIC ${CMAKE_CURRENT_LIST_DIR}/zone_data_${_lt_host}.cpp)
target_link_libraries(lt_zone_data PUBLIC lt_platform date::date-tz)
