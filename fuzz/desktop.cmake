# Fuzz target of the saved-computers file reader. app/ is not part of the fuzz
# build, so its pure file code is compiled here (it logs nothing).
set(desktop_dir ${CMAKE_CURRENT_LIST_DIR}/../app/desktop)
qerno_fuzz_target(desktop_computers_file
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/desktop_computers_file.cpp
    ${desktop_dir}/store/src/computers_file.cpp
  DEPS qerno::proto nlohmann_json::nlohmann_json)
target_include_directories(desktop_computers_file PRIVATE ${desktop_dir}/store/include
                           ${desktop_dir}/include)
