# lt_web: the configuration web server, its JSON API, the support bundle and the embedded page.
# The page is built from frontend/ with npm and compiled into the library as byte arrays.
set(LT_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(LT_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend-npm-ci.stamp)
set(LT_FRONTEND_EMBED ${CMAKE_CURRENT_BINARY_DIR}/embedded_files_data.cpp)
find_program(LT_NPM npm REQUIRED)
find_program(LT_NODE node REQUIRED)
file(GLOB_RECURSE LT_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${LT_FRONTEND_DIR}/src/* ${LT_FRONTEND_DIR}/public/* ${LT_FRONTEND_DIR}/scripts/*)
list(APPEND LT_FRONTEND_SOURCES ${LT_FRONTEND_DIR}/index.html ${LT_FRONTEND_DIR}/vite.config.ts
  ${LT_FRONTEND_DIR}/tsconfig.json)

# Every build folder of a checkout builds the page in the same frontend/ folder: one at a time,
# or one folder's `npm ci` empties node_modules under another's page build.
find_program(LT_FLOCK flock REQUIRED)
set(LT_FRONTEND_LOCK ${LT_FRONTEND_DIR}/.build.lock)
add_custom_command(OUTPUT ${LT_FRONTEND_STAMP}
  COMMAND ${LT_FLOCK} ${LT_FRONTEND_LOCK} ${LT_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${LT_FRONTEND_STAMP}
  DEPENDS ${LT_FRONTEND_DIR}/package.json ${LT_FRONTEND_DIR}/package-lock.json
  WORKING_DIRECTORY ${LT_FRONTEND_DIR}
  COMMENT "Installing the configuration page's npm packages"
  VERBATIM)
add_custom_command(OUTPUT ${LT_FRONTEND_EMBED}
  COMMAND ${LT_FLOCK} ${LT_FRONTEND_LOCK} sh -c "${LT_NPM} run build --silent && ${LT_NODE} scripts/embed.mjs dist ${LT_FRONTEND_EMBED}"
  DEPENDS ${LT_FRONTEND_STAMP} ${LT_FRONTEND_SOURCES}
  WORKING_DIRECTORY ${LT_FRONTEND_DIR}
  COMMENT "Building the configuration page"
  VERBATIM)
add_custom_target(lt_frontend DEPENDS ${LT_FRONTEND_EMBED})

add_library(lt_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support_bundle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tar_gz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedded_files.cpp
  ${LT_FRONTEND_EMBED})
target_link_libraries(lt_web PUBLIC lt_runtime lt_platform lt_endpoints nlohmann_json::nlohmann_json
  PRIVATE ZLIB::ZLIB lt_listen_socket)
