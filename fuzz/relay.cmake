# Fuzz targets of the relay client and the account assertion reader.
qerno_fuzz_target(relay_assertion
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_assertion.cpp
  DEPS qerno::relay)

# The local relay server against hostile byte streams. tools/ is not part of
# the fuzz build, so its sources are compiled here.
set(relay_server_dir ${CMAKE_CURRENT_LIST_DIR}/../tools/relay)
qerno_fuzz_target(relay_server
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/relay_server.cpp
    ${relay_server_dir}/src/account_check.cpp
    ${relay_server_dir}/src/host_ids.cpp
    ${relay_server_dir}/src/pipe.cpp
    ${relay_server_dir}/src/rate_limit.cpp
    ${relay_server_dir}/src/server.cpp
  DEPS qerno::relay qerno::proto qerno::runtime)
target_include_directories(relay_server PRIVATE ${relay_server_dir}/include)
