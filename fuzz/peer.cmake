# Fuzz target of the peer sessions: a hostile host's records fed through the
# record reader to the viewer session and its frame handling.
qerno_fuzz_target(peer_viewer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_viewer.cpp
  DEPS qerno::peer)
