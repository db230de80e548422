# Tests run as the user who configured the build. Under root (as in CI), tests marked UNPRIVILEGED run as "nobody"
# through setpriv (tests/run_unprivileged.sh): the cache refuses to create files as root, and access checks mean nothing to root.
execute_process(COMMAND id -u OUTPUT_VARIABLE QUELT_BUILD_UID OUTPUT_STRIP_TRAILING_WHITESPACE)
if(QUELT_BUILD_UID STREQUAL "0")
  set(QUELT_UNPRIVILEGED_PREFIX sh ${CMAKE_SOURCE_DIR}/tests/run_unprivileged.sh)
else()
  set(QUELT_UNPRIVILEGED_PREFIX "")
endif()

# quelt_add_test(<name> [UNPRIVILEGED] [RESOURCE_LOCK <lock>] [TEST_FILTER <gtest filter>] SOURCES <files...>
#                LIBS <libs...>)
# One GoogleTest executable per test source keeps rebuilds of a single area short. RESOURCE_LOCK keeps every test of
# the executable from running beside another test that holds the same lock. TEST_FILTER leaves out of CTest the
# tests that only a test of the same executable runs, in a child of its own.
function(quelt_add_test name)
  cmake_parse_arguments(T "UNPRIVILEGED" "RESOURCE_LOCK;TEST_FILTER" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUELT_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUELT_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  quelt_share_test_pch(${name})
  if(T_UNPRIVILEGED AND QUELT_UNPRIVILEGED_PREFIX)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${QUELT_UNPRIVILEGED_PREFIX}")
  endif()
  set(properties TIMEOUT 300)
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set(filter)
  if(T_TEST_FILTER)
    set(filter TEST_FILTER ${T_TEST_FILTER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${properties})
endfunction()

# Every test parses GoogleTest: the first test builds it once as a precompiled header, the others reuse it.
# Reuse needs identical compiler options, which all test executables share.
function(quelt_share_test_pch name)
  get_property(owner GLOBAL PROPERTY QUELT_TEST_PCH_OWNER)
  if(owner)
    target_precompile_headers(${name} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
    set_property(GLOBAL PROPERTY QUELT_TEST_PCH_OWNER ${name})
  endif()
endfunction()
