# Fuzz target of the peer sessions: a hostile host's records fed through the
# record reader to the viewer session and its frame handling.
qerno_fuzz_target(peer_viewer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_viewer.cpp
  DEPS qerno::peer)

# The host session's streaming phase against a hostile viewer's records,
# with the scripted screen and input sink of the peer tests (their source
# alone: the rest of the test support is not built for fuzzing).
set(peer_dir ${CMAKE_CURRENT_LIST_DIR}/../components/peer)
qerno_fuzz_target(peer_host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_host.cpp ${peer_dir}/testing/src/scripted_backends.cpp
  DEPS qerno::peer)
target_include_directories(peer_host PRIVATE ${peer_dir}/src ${peer_dir}/testing/include)
