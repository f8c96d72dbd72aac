# Fuzz target of the capture layer: what the X server reports (EDID blocks,
# image sizes and channel masks).
qerno_fuzz_target(capture_platform_image
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_platform_image.cpp
  DEPS qerno::capture)
