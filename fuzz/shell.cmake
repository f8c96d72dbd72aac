# What the page sends the shell: command calls posted to the message
# handler, channel references inside their arguments, and ipc request paths.
# app/ is not part of the fuzz build, so the decoders are compiled here.
set(shell_dir ${CMAKE_CURRENT_LIST_DIR}/../app/shell)
qerno_fuzz_target(shell_page_call
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shell_page_call.cpp
    ${shell_dir}/src/page_message.cpp
    ${shell_dir}/src/invocation.cpp
  DEPS nlohmann_json::nlohmann_json)
target_include_directories(shell_page_call PRIVATE ${shell_dir}/include)
