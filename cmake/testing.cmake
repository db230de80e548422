# Tests run as the user who configured the build. Under root (as in CI), tests marked UNPRIVILEGED run as "nobody"
# through setpriv (tests/run_unprivileged.sh): the cache refuses to create files as root, and access checks mean nothing to root.
execute_process(COMMAND id -u OUTPUT_VARIABLE QUELT_BUILD_UID OUTPUT_STRIP_TRAILING_WHITESPACE)
if(QUELT_BUILD_UID STREQUAL "0")
  set(QUELT_UNPRIVILEGED_PREFIX sh ${CMAKE_SOURCE_DIR}/tests/run_unprivileged.sh)
else()
  set(QUELT_UNPRIVILEGED_PREFIX "")
endif()

# Tests share the cores through the CTest resource "cpus", QUELT_CPU_UNITS_PER_CORE units for each core, which
# scripts/test describes in the resource spec file it hands to CTest: a test holds the share of the cores it uses
# while it runs, so that CTest runs the tests that mostly wait beside those that compute. A test that mostly waits
# on timers and peers, listed by quelt_tests_mostly_wait, holds a quarter of a core; a test that sleeps through real
# periods of the agent, listed by quelt_tests_sleep, holds nothing; every other test holds one core
# (quelt_write_core_shares). A run without the spec file ignores the shares.
set(QUELT_CPU_UNITS_PER_CORE 4)

function(quelt_tests_mostly_wait)
  set_property(GLOBAL APPEND PROPERTY QUELT_TESTS_MOSTLY_WAITING ${ARGN})
endfunction()

function(quelt_tests_sleep)
  set_property(GLOBAL APPEND PROPERTY QUELT_TESTS_SLEEPING ${ARGN})
endfunction()

# The compiled paths that tests write or lock (the common ini, the updater's default lock file in the variable
# directory) are one per build. Under root with mount namespaces (as in CI), a test that uses them runs behind
# QUELT_PRIVATE_PATHS, in a mount namespace of its own over private copies of them (tests/run_with_private_paths.sh),
# and runs beside the others. Elsewhere QUELT_PRIVATE_PATHS is empty and those tests hold the lock below instead.
set(QUELT_COMPILED_PATHS_LOCK enterprise_daemon)
set(QUELT_PRIVATE_PATHS "")
# Only paths in the build tree (scripts/build puts them there): the script makes the directories it covers.
string(FIND "${QUELT_VAR_DIR}" "${CMAKE_BINARY_DIR}/" var_in_build)
string(FIND "${QUELT_COMMON_INI}" "${CMAKE_BINARY_DIR}/" ini_in_build)
if(QUELT_BUILD_UID STREQUAL "0" AND var_in_build EQUAL 0 AND ini_in_build EQUAL 0)
  execute_process(COMMAND unshare --mount --propagation private mount -t tmpfs tmpfs ${CMAKE_BINARY_DIR}/CMakeFiles
                  RESULT_VARIABLE private_mounts OUTPUT_QUIET ERROR_QUIET)
  if(private_mounts EQUAL 0)
    set(QUELT_PRIVATE_PATHS unshare --mount --propagation private
        sh ${CMAKE_SOURCE_DIR}/tests/run_with_private_paths.sh ${QUELT_VAR_DIR} ${QUELT_COMMON_INI})
  endif()
endif()

# quelt_add_compiled_paths_test(NAME <name> COMMAND <command...>)
# add_test for a test that starts an enterprise daemon or writes the common ini: behind QUELT_PRIVATE_PATHS where
# it can be, else holding the lock of the compiled paths.
function(quelt_add_compiled_paths_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${QUELT_PRIVATE_PATHS} ${T_COMMAND})
  if(NOT QUELT_PRIVATE_PATHS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK ${QUELT_COMPILED_PATHS_LOCK})
  endif()
endfunction()

# A test's time limit only ends a hang, so that a hung case costs minutes of the run instead of all of it: some three
# times the longest the test took in the ThreadSanitizer or the ASan+UBSan build on a machine loaded with several other
# builds (the sanitized executables take several times longer there than on an idle machine, and a loaded two-core
# machine longer still), rounded up to a whole minute. The executables of quelt_add_test and the Python suites get at
# least QUELT_TEST_TIMEOUT: the executables whose cases all take less than a minute there get it by default; the longer
# ones name their own, as every Python suite does beside its add_test. A suite that sleeps through real periods of the
# agent (the five-minute floor of the statistics post) gets those periods plus three times the rest of the longest it
# took, and never less than the waits it allows itself, so that its own checks, not the limit, say what a slow agent
# missed.
set(QUELT_TEST_TIMEOUT 180)

# quelt_add_test(<name> [UNPRIVILEGED] [COMPILED_PATHS] [RESOURCE_LOCK <lock>] [TEST_FILTER <gtest filter>]
#                [TIMEOUT <seconds>] SOURCES <files...> LIBS <libs...>)
# One GoogleTest executable per test source keeps rebuilds of a single area short. CTest runs each executable as one
# test, all its cases in one process: a sanitized process costs some 0.3 s of CPU to start and to check for leaks at
# its end, which one process for each of some 1400 cases spent again and again (measured on 148 executables: 1027 s
# of CPU for their 1433 cases one by one, 513 s for the executables run whole). COMPILED_PATHS marks an executable
# whose cases start an enterprise daemon, as quelt_add_compiled_paths_test does. RESOURCE_LOCK keeps the executable
# from running beside another test that holds the same lock. TEST_FILTER (a --gtest_filter) leaves out the cases
# that only a case of the same executable runs, in a child of its own.
function(quelt_add_test name)
  cmake_parse_arguments(T "UNPRIVILEGED;COMPILED_PATHS" "RESOURCE_LOCK;TEST_FILTER;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS OR (T_COMPILED_PATHS AND T_RESOURCE_LOCK))
    message(FATAL_ERROR "quelt_add_test(${name}): unknown arguments, or COMPILED_PATHS with RESOURCE_LOCK")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUELT_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUELT_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  quelt_share_test_pch(${name})
  set(emulator)
  if(T_UNPRIVILEGED)
    set(emulator ${QUELT_UNPRIVILEGED_PREFIX})
  endif()
  set(lock ${T_RESOURCE_LOCK})
  if(T_COMPILED_PATHS)
    list(PREPEND emulator ${QUELT_PRIVATE_PATHS})
    if(NOT QUELT_PRIVATE_PATHS)
      set(lock ${QUELT_COMPILED_PATHS_LOCK})
    endif()
  endif()
  if(emulator)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
  set(filter)
  if(T_TEST_FILTER)
    set(filter --gtest_filter=${T_TEST_FILTER})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${filter})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${QUELT_TEST_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(lock)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${lock})
  endif()
endfunction()

# Gives every test the share of the cores it holds, in core_shares.cmake of the build directory, which CTest reads
# after every test is defined. Called last, from the directory that reads the tests' durations.
function(quelt_write_core_shares)
  quelt_collect_tests(${CMAKE_SOURCE_DIR} tests)
  get_property(mostly_waiting GLOBAL PROPERTY QUELT_TESTS_MOSTLY_WAITING)
  get_property(sleeping GLOBAL PROPERTY QUELT_TESTS_SLEEPING)
  list(REMOVE_ITEM tests ${mostly_waiting} ${sleeping})
  set(text "# Written by quelt_write_core_shares (cmake/testing.cmake): the share of the cores each test holds.\n")
  foreach(test IN LISTS tests)
    string(APPEND text "set_tests_properties(\"${test}\" PROPERTIES RESOURCE_GROUPS "
                       "cpus:${QUELT_CPU_UNITS_PER_CORE})\n")
  endforeach()
  foreach(test IN LISTS mostly_waiting)
    string(APPEND text "set_tests_properties(\"${test}\" PROPERTIES RESOURCE_GROUPS cpus:1)\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/core_shares.cmake "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/core_shares.cmake)
endfunction()

function(quelt_collect_tests dir out)
  get_property(found DIRECTORY ${dir} PROPERTY TESTS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quelt_collect_tests(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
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
