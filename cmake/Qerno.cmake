# Compiler flags and the small helpers every component uses.

# The platform layers this build has, chosen here once:
#   x11    Linux: X11 capture and input, libsecret, the WebKitGTK window
#   win32  Windows (cross-built with mingw-w64, tested under Wine): each
#          component's Windows layer lives in its win32/ folder, beside x11/
if(WIN32)
  set(QERNO_PLATFORM win32)
else()
  set(QERNO_PLATFORM x11)
endif()

if(QERNO_PLATFORM STREQUAL "win32")
  if(NOT QERNO_SANITIZE STREQUAL "none")
    message(FATAL_ERROR "The Windows build has no sanitizers: use -DQERNO_SANITIZE=none")
  endif()
  # Windows 10 and later; Winsock (Boost.Asio) in every program.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
  # Asio picks POSIX threads for its internal threads (an io_context's timer
  # thread) when _POSIX_THREADS is defined by the time its configuration is
  # read, and Windows threads otherwise. With mingw-w64's POSIX threads,
  # <memory>, <chrono> and <mutex> define it, so the choice followed each
  # source's include order: a timer thread started as one kind was joined as
  # the other, the join returned at once, and the thread wrote on into the
  # freed io_context. Naming the choice makes every source agree.
  add_compile_definitions(BOOST_ASIO_HAS_PTHREADS)
  link_libraries(ws2_32 mswsock)
  # Unoptimised test objects overflow COFF's section count.
  add_compile_options(-Wa,-mbig-obj)
  # GCC 12's libstdc++.a holds an out-of-line std::type_info::operator==,
  # which C++23 makes inline in every object as well (GCC bug 110572); the
  # two copies are the same function.
  add_link_options(-Wl,--allow-multiple-definition)
endif()

set(QERNO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
# -Wnull-dereference is left out: at -O2 it reports paths inside Asio's
# inlined scheduler that cannot happen, and those would fail a -Werror build.
# -Wno-mismatched-new-delete: GCC 12 mistakes the sized delete of Asio's
# coroutine frames for a mismatch once they are inlined (-O2).
list(APPEND QERNO_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# In optimised builds GCC 12's flow-based buffer checks misfire on
# std::vector's inlined insert paths; the sanitizer build still runs with
# them, and AddressSanitizer checks the same accesses for real.
list(APPEND QERNO_WARNINGS
     "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict>")
if(QERNO_WERROR)
  list(APPEND QERNO_WARNINGS -Werror)
endif()

if(QERNO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QERNO_FUZZ needs clang++-16 (-DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined -g -O1
                      -fno-omit-frame-pointer)
  add_compile_definitions(FMT_HEADER_ONLY QERNO_FUZZ_BUILD)
  add_link_options(-stdlib=libc++ -fsanitize=address,undefined)
elseif(QERNO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(QERNO_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns that ThreadSanitizer does not model the fences in
  # Asio's reactor; they stay correct, the tool just cannot see them.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# qerno_library(<name> SOURCES ... DEPS ...)
# A static library qerno_<name> with its public headers under include/.
function(qerno_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qerno_${name} STATIC ${ARG_SOURCES})
  add_library(qerno::${name} ALIAS qerno_${name})
  target_include_directories(qerno_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(qerno_${name} PRIVATE ${QERNO_WARNINGS})
  target_link_libraries(qerno_${name} PUBLIC ${ARG_DEPS})
endfunction()

# qerno_test(<name> LABEL <component> [TSAN] SOURCES ... DEPS ... [LAUNCHER ...])
# One GoogleTest program registered with CTest under the component's label.
# TSAN marks a test that also runs in the ThreadSanitizer build; the
# ThreadSanitizer build builds no other test. LAUNCHER is a command that
# starts the program (under the cross build's emulator) after its own set-up.
function(qerno_test name)
  cmake_parse_arguments(ARG "TSAN" "LABEL" "SOURCES;DEPS;LAUNCHER" ${ARGN})
  if(QERNO_FUZZ)
    return()
  endif()
  if(QERNO_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QERNO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_LAUNCHER)
    add_test(NAME ${name}
             COMMAND ${ARG_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(labels ${ARG_LABEL})
  if(ARG_TSAN)
    list(APPEND labels tsan)
  endif()
  # Under Wine a test program takes seconds; one that hangs fails sooner.
  if(QERNO_PLATFORM STREQUAL "win32")
    set(timeout 120)
  else()
    set(timeout 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
                       FIXTURES_REQUIRED "${QERNO_TEST_FIXTURES}")
endfunction()

# qerno_fuzz_target(<name> SOURCES ... DEPS ...)
# A libFuzzer program, built only in the fuzz build.
function(qerno_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # libFuzzer's runtime in Debian's clang 16 is itself built against
  # libstdc++, while the targets use libc++ (for std::expected); clang links
  # only libc++, so the fuzzer runtime's own libstdc++ is named here.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} -fsanitize=fuzzer
                        /usr/lib/x86_64-linux-gnu/libstdc++.so.6)
  set_property(GLOBAL APPEND PROPERTY QERNO_FUZZ_TARGETS ${name})
endfunction()

# Under Wine every test program needs the test session of cmake/wine-run:
# the build tree's own prefix, a private Xvfb display and one wineserver for
# all programs. Tests added with add_test() rather than qerno_test() name
# the fixture themselves: FIXTURES_REQUIRED ${QERNO_TEST_FIXTURES}.
if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT QERNO_FUZZ)
  set(QERNO_TEST_FIXTURES wine)
else()
  set(QERNO_TEST_FIXTURES "")
endif()

# qerno_test_session(): the tests that start and end that session (once,
# after enable_testing()).
function(qerno_test_session)
  if(NOT QERNO_TEST_FIXTURES STREQUAL "wine")
    return()
  endif()
  add_test(NAME wine_session_up COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --up)
  add_test(NAME wine_session_down COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --down)
  set_tests_properties(wine_session_up PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
  set_tests_properties(wine_session_down PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endfunction()
