# Fuzz targets of the sign-in and the record channel: the record reader over
# raw and properly sealed input, and the key exchange's finishing step.
qerno_fuzz_target(session_record_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_record_reader.cpp
  DEPS qerno::session)
qerno_fuzz_target(session_spake2_finish
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_spake2_finish.cpp
  DEPS qerno::session)
