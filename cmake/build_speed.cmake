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
# optimizing the GoogleTest and Boost templates they inline. In the sanitized build their own code is compiled
# without optimization; the libraries and the agent keep -O1. Both sanitizers stay on everywhere: the templates and
# inline functions that our headers define are compiled into the test objects as well, and the linker keeps one copy
# of each, which the libraries then call too; without UndefinedBehaviorSanitizer in the test objects, that code would
# run unchecked wherever a test linked it. Only what comes prebuilt (GoogleTest, Google Benchmark, Boost's compiled
# parts, the system's libraries) runs uninstrumented. Each of tests/, fuzz/ and bench/ calls this for its directory.
function(quelt_compile_test_code)
  if(QUELT_SANITIZE AND NOT QUELT_FUZZ)
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
endfunction()
