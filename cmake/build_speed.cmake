# Settings that only make the build faster; what is built and how it behaves stay the same.

# Some 150 test, fuzz-replay and bench executables link the same sanitized static libraries. GNU ld spends most
# of a clean build's link time reading their debug information again for every executable; mold, or else lld,
# links the same objects in a fraction of that. scripts/deps installs mold when it can; without either, GNU ld links.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX -fuse-ld=${linker} QUELT_LINKER_${linker})
  if(QUELT_LINKER_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

# The sanitized build exists to run the tests. At -O1, the level the sanitizers are made for, the Boost-heavy sources
# compile in little more than half the time -O2 takes; -g1 keeps the line tables and function names that sanitizer
# stack traces are printed from and drops the descriptions of local variables that only a debugger reads.
if(QUELT_SANITIZE AND NOT QUELT_FUZZ)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# The tests, the fuzz replays and the benchmarks are most of the sources, and most of their compile time goes into
# optimizing and instrumenting the GoogleTest and Boost templates they inline. In the sanitized build their own code
# is compiled without optimization and without UndefinedBehaviorSanitizer's checks, which double its compile time
# (tests/agent/connector_test.cpp at -O0: 38.5 s of CPU with them, 20.2 s without); AddressSanitizer stays. What they
# exercise, the libraries and the agent, keeps -O1 and both sanitizers. Each of tests/, fuzz/ and bench/ calls this
# for its directory.
function(quelt_compile_test_code)
  if(QUELT_SANITIZE AND NOT QUELT_FUZZ)
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-O0>)
    if(NOT QUELT_SANITIZE STREQUAL "thread")
      add_compile_options(-fno-sanitize=undefined)
    endif()
  endif()
endfunction()
