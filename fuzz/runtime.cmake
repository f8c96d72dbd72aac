# Fuzz target of the runtime: the "host:port" address text that dial() takes
# from the page.
qerno_fuzz_target(runtime_address
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_address.cpp
  DEPS qerno::runtime)
