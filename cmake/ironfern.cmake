# Helpers that keep every subsystem's CMakeLists.txt to a line or two.

# ironfern_library(<name> [DEPENDS <targets>...])
# Builds every .cpp of the calling folder into the static library ironfern_<name>. Headers are included as
# "<folder>/<file>.h" from src/.
function(ironfern_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(STATUS "ironfern_${name}: no sources yet")
    return()
  endif()
  add_library(ironfern_${name} STATIC ${sources})
  target_include_directories(ironfern_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ironfern_${name} PUBLIC ${ARG_DEPENDS} Threads::Threads)
  set_target_properties(ironfern_${name} PROPERTIES UNITY_BUILD ${IRONFERN_UNITY} UNITY_BUILD_BATCH_SIZE 16)
endfunction()

# ironfern_tests(<name> DEPENDS <targets>... [ENVIRONMENT <VAR=value>])
# One GoogleTest program per test folder; every test case becomes a ctest entry and runs in its own process, so
# tests that touch process-wide state (global allocators, signal handlers, low memory) stay independent. The
# one environment variable reaches every test case (where the build puts programs and data).
function(ironfern_tests name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;ENVIRONMENT" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(tests_${name} ${sources})
  target_link_libraries(tests_${name} PRIVATE ${ARG_DEPENDS} ironfern_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(tests_${name} PROPERTIES UNITY_BUILD ${IRONFERN_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  ironfern_quick_test_code(tests_${name})
  # The label names the program, so a build that makes only some programs (the ThreadSanitizer run) can select them.
  gtest_discover_tests(tests_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name} ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# ironfern_quick_test_code(<target>)
# A test program's own code is assertions and fixtures: optimising it under the sanitizers costs four times the
# compile time of the whole test and buys nothing, while the libraries it tests keep the build's optimisation. Nor
# does the fuzzer need to see its branches.
function(ironfern_quick_test_code target)
  target_compile_options(${target} PRIVATE -O0)
  if(IRONFERN_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# ironfern_benchmark(<name> DEPENDS <targets>...)
function(ironfern_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()
