# Fuzz targets of the backend's readers of the page's input: the command
# arguments and the input events with their conversion to wire input. app/
# is not part of the fuzz build, so the sources are compiled here.
set(backend_dir ${CMAKE_CURRENT_LIST_DIR}/../app/desktop)
add_library(fuzz_desktop_backend STATIC
  ${backend_dir}/backend/src/command_args.cpp
  ${backend_dir}/backend/src/ui_input.cpp)
target_include_directories(fuzz_desktop_backend PUBLIC ${backend_dir}/backend/include
                           ${backend_dir}/include)
target_compile_definitions(fuzz_desktop_backend PUBLIC FMT_HEADER_ONLY)
target_link_libraries(fuzz_desktop_backend PUBLIC qerno::proto nlohmann_json::nlohmann_json)

qerno_fuzz_target(desktop_command_args
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_command_args.cpp
  DEPS fuzz_desktop_backend)

# Fuzz target of frame packing: the rectangles a hostile host can make the
# viewer announce, packed from its image.
qerno_fuzz_target(desktop_frame_message
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/desktop_frame_message.cpp
    ${backend_dir}/backend/src/frame_message.cpp
  DEPS qerno::codec qerno::runtime nlohmann_json::nlohmann_json)
target_include_directories(desktop_frame_message PRIVATE ${backend_dir}/backend/include
                           ${backend_dir}/include
                           ${CMAKE_CURRENT_LIST_DIR}/../app/shell/include)
