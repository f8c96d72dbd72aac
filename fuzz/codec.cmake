# Fuzz target of the screen tile codec: frames from a remote peer applied to
# the viewer's image.
qerno_fuzz_target(codec_apply_frame
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_apply_frame.cpp
  DEPS qerno::codec)
