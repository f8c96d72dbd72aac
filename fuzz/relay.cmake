# Fuzz targets of the relay client and the account assertion reader.
qerno_fuzz_target(relay_assertion
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_assertion.cpp
  DEPS qerno::relay)

# The local relay server against hostile byte streams, in process.
qerno_fuzz_target(relay_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_server.cpp
  DEPS qerno::relay_server)
