# quelt_add_test(<name> SOURCES <files...> LIBS <libs...>)
# One GoogleTest executable per test source keeps rebuilds of a single area short.
function(quelt_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUELT_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUELT_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
