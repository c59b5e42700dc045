# Shared compile settings and the helpers that declare libraries and tests.

add_library(orv_options INTERFACE)
target_compile_options(orv_options INTERFACE -Wall -Wextra -Wpedantic)
# Debug sections compressed, in objects and programs alike: a test run builds four trees of
# sanitizer-built programs, and uncompressed their debug information filled a disk. gdb and the
# sanitizers' symbolizer read compressed sections as they are.
target_compile_options(orv_options INTERFACE -gz=zlib)
target_link_options(orv_options INTERFACE -gz=zlib)
if(ORV_WERROR)
  target_compile_options(orv_options INTERFACE -Werror)
endif()
if(ORV_SANITIZE)
  target_compile_options(orv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orv_options INTERFACE -fsanitize=address,undefined)
endif()
if(ORV_TSAN)
  target_compile_options(orv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orv_options INTERFACE -fsanitize=thread)
endif()
if(ORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORV_FUZZ needs clang (libFuzzer)")
  endif()
  # The libraries carry the coverage hooks; only the fuzz programs link libFuzzer's main.
  # Library assertions on, so an out-of-range index inside a container is a finding too.
  target_compile_options(orv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined -D_GLIBCXX_ASSERTIONS)
  target_link_options(orv_options INTERFACE -fsanitize=address,undefined)
endif()

# Unity builds: each library compiles its sources in batches of eight, which halves the
# compile time of a fresh build (the headers of asio, json and GnuTLS are parsed once per batch,
# not once per file). A batch is one translation unit, so GCC sees the batched .cpp files as
# headers and warns that coroutine frames of their anonymous-namespace types have internal
# linkage; inside one translation unit that is what they should have.
if(ORV_UNITY)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(orv_options INTERFACE -Wno-subobject-linkage)
  endif()
endif()

# orv_unity(TARGET): the target builds in unity batches when ORV_UNITY is on.
function(orv_unity target)
  if(ORV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# orv_library(NAME DEPS ...): one static library per source folder, from every
# .cpp below it. A folder without sources is an interface library, so the targets
# that name it still configure.
function(orv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    orv_unity(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC orv_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE orv_options ${ARG_DEPS})
  endif()
endfunction()

# orv_test_program(NAME LIB SOURCES ... [DEPS ...]): one GoogleTest program of the given test
# files, linked with LIB; ctest runs each of its tests as a process of its own. ORV_QUIC_MDNS=off
# keeps every endpoint of a test from sending multicast out of the machine's own network
# namespace; a test that needs the local-network lookup runs it in namespaces of its own.
function(orv_test_program name lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  orv_unity(${name})
  target_link_libraries(${name} PRIVATE ${lib} ${ARG_DEPS} orv_testsupport rapidcheck_gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "ORV_NTP_SERVER=off;ORV_QUIC_MDNS=off;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1"
    TIMEOUT 300)
endfunction()

# orv_tests(LIB [DEPS ...]): every tests/<folder>/*_test.cpp in one program, <folder>_tests.
# One program per folder: a sanitizer-built program per test file would take most of the link
# time and of the build tree.
function(orv_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  orv_test_program(${folder}_tests ${lib} SOURCES ${tests} DEPS ${ARG_DEPS})
endfunction()
