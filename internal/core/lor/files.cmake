# lt_lor_files: LOR's files (show, sequence and schedule readers), path rules and the show catalogue.
add_library(lt_lor_files STATIC
  ${CMAKE_CURRENT_LIST_DIR}/path_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lss_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_entities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loredit_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/problem_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_mappings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/show_catalogue.cpp)
target_link_libraries(lt_lor_files PUBLIC lt_base nlohmann_json::nlohmann_json PRIVATE EXPAT::EXPAT)
