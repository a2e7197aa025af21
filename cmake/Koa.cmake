# koa_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [ENV K=V ...] [TIMEOUT SECONDS])
# One gtest executable per call; ctest sees every test case. TIMEOUT bounds each of its cases where
# the run's default bound is too short for what a case copies.
function(koa_add_test name)
  if(NOT KOA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The environment reaches each test through env(1) as the launcher: a list-valued ENVIRONMENT
  # property does not survive gtest_discover_tests' generated script.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    env "KOA_BUILD_DIR=${CMAKE_BINARY_DIR}" "KOA_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${T_ENV})
  set(properties)
  if(T_TIMEOUT)
    set(properties PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60 ${properties})
endfunction()

# koa_add_fuzzer(NAME SOURCES ... LIBS ...): built only with KOA_FUZZ=ON (clang).
function(koa_add_fuzzer name)
  if(NOT KOA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# koa_com_server(TARGET SOURCES ... LIBS ...): an in-process server library.
# Only the five Dll* entry points are exported.
function(koa_com_server name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${S_SOURCES})
  target_link_libraries(${name} PRIVATE koa_com ${S_LIBS})
  set_target_properties(${name} PROPERTIES
    PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # clang links the sanitizer runtime into executables only, so an instrumented library has
  # undefined runtime symbols until it is loaded.
  if(NOT (KOA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
