# Fuzz targets of the account service client's readers: the reply sorting and
# records, and the base address. app/ is not part of the fuzz build, so the
# sources (the ones that need no HTTP client) are compiled here.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
set(desktop_dir ${CMAKE_CURRENT_LIST_DIR}/../app/desktop)
add_library(fuzz_desktop_account STATIC
  ${desktop_dir}/account/src/account_error.cpp
  ${desktop_dir}/account/src/account_messages.cpp
  ${desktop_dir}/account/src/account_reply.cpp
  ${desktop_dir}/account/src/account_rules.cpp
  ${desktop_dir}/account/src/account_url.cpp
  ${desktop_dir}/account/src/stored_session.cpp)
target_include_directories(fuzz_desktop_account PUBLIC ${desktop_dir}/account/include
                           ${desktop_dir}/include)
target_link_libraries(fuzz_desktop_account PUBLIC qerno::relay qerno::proto PkgConfig::IDN2
                      nlohmann_json::nlohmann_json PkgConfig::SODIUM)

qerno_fuzz_target(desktop_account_reply
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_account_reply.cpp
  DEPS fuzz_desktop_account)
qerno_fuzz_target(desktop_account_base
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_account_base.cpp
  DEPS fuzz_desktop_account)
qerno_fuzz_target(desktop_signin_stored
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_signin_stored.cpp
  DEPS fuzz_desktop_account)
