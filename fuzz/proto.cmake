# Fuzz target of the wire protocol: frames, the envelope and every message
# decoder, with the round-trip check of what decodes.
qerno_fuzz_target(proto_messages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_messages.cpp
  DEPS qerno::proto)
