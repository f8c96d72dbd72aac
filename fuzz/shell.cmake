# What the page sends the shell: command calls posted to the message
# handler and channel references inside their arguments.
# app/ is not part of the fuzz build, so the decoders are compiled here.
set(shell_dir ${CMAKE_CURRENT_LIST_DIR}/../app/shell)
qerno_fuzz_target(shell_page_call
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shell_page_call.cpp
    ${shell_dir}/src/page_message.cpp
    ${shell_dir}/src/invocation.cpp
  DEPS nlohmann_json::nlohmann_json)
target_include_directories(shell_page_call PRIVATE ${shell_dir}/include)

# What the shell's web process extension reads from the shell about a frame
# channel (offers, notices, ends) and the bounds it checks notices against.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
qerno_fuzz_target(shell_region_notice
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shell_region_notice.cpp
    ${shell_dir}/src/region_protocol.cpp
  DEPS PkgConfig::FUZZ_GLIB)
target_include_directories(shell_region_notice PRIVATE ${shell_dir}/src)
