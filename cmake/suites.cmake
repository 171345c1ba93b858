# Which optional test suites this build has. The program needs only a C++20
# compiler, CMake and threads; each suite below is built when this kind of
# build can run it and what it needs is found. A suite that is skipped says
# so in one line, with what is missing and the Debian package that brings it.
# With CHANNELS_REQUIRE_ALL_SUITES on (the test presets set it), a suite that could
# run here but lacks what it needs stops the configure instead, so that no
# suite is skipped unseen.
#
# Sets SUITE_<name> to TRUE or FALSE for: unit, asio (the coroutines'
# Boost.Asio adapter), e2e, model, consumer, memcheck, bench, fiber (the
# benchmark's Boost.Fiber case).

option(CHANNELS_REQUIRE_ALL_SUITES "Fail the configure if a suite that could run in this build lacks its dependency" OFF)

# suite(NAME DESCRIPTION NOT_HERE FOUND MISSING): NAME is built if NOT_HERE
# is empty and FOUND is true. DESCRIPTION names it in messages; NOT_HERE is
# why this kind of build cannot run it, if it cannot; MISSING says what is
# needed and not found.
function(suite name description not_here found missing)
  if(NOT not_here STREQUAL "")
    message(STATUS "Suite skipped: ${description}: ${not_here}")
    set(SUITE_${name} FALSE PARENT_SCOPE)
  elseif(NOT found)
    if(CHANNELS_REQUIRE_ALL_SUITES)
      message(FATAL_ERROR "Suite ${description} needs ${missing}")
    endif()
    message(STATUS "Suite skipped: ${description}: needs ${missing}")
    set(SUITE_${name} FALSE PARENT_SCOPE)
  else()
    set(SUITE_${name} TRUE PARENT_SCOPE)
  endif()
endfunction()

# not_here(VAR EARLIER REASON CONDITION...): sets VAR to EARLIER, a reason
# found before, or if there is none and CONDITION holds, to REASON; so VAR
# keeps the first reason found, or is empty.
function(not_here var earlier reason)
  if(earlier STREQUAL "" AND (${ARGN}))
    set(${var} "${reason}" PARENT_SCOPE)
  else()
    set(${var} "${earlier}" PARENT_SCOPE)
  endif()
endfunction()

not_here(native_only "" "not in a cross build" CMAKE_CROSSCOMPILING)
not_here(unsanitized_native "${native_only}" "not in a sanitizer build" channels_sanitizing)

# GoogleTest: Debian's package where it fits this build's compiler and
# runtime; compiled from its sources in a cross build or on another runtime.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, for builds Debian's package does not fit")
if(CMAKE_CROSSCOMPILING OR NOT CHANNELS_USING_LIBSTDCXX)
  set(gtest_found FALSE)
  if(EXISTS ${GTEST_SOURCE_DIR}/googletest/src/gtest-all.cc)
    set(gtest_found TRUE)
  endif()
else()
  find_package(GTest QUIET)
  set(gtest_found ${GTest_FOUND})
endif()
suite(unit "unit tests" "" "${gtest_found}" "GoogleTest (googletest, libgtest-dev)")

# Boost.Asio is headers only, but Debian's (1.74) needs std::result_of,
# which libc++ drops in C++20, and uses a fence that GCC's ThreadSanitizer
# refuses; the library's own tests cover those builds.
not_here(asio_libcxx "${unsanitized_native}" "Debian's Boost.Asio needs std::result_of, gone from libc++'s C++20"
         NOT CHANNELS_USING_LIBSTDCXX)
not_here(asio_not_here "${asio_libcxx}" "no unit tests to run it with" NOT SUITE_unit)
find_package(Boost QUIET)
suite(asio "coroutines' Boost.Asio adapter test" "${asio_not_here}" "${Boost_FOUND}" "Boost's headers (libboost-dev)")

not_here(e2e_not_here "" "a cross build with no emulator to run the program"
         CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
find_package(Python3 QUIET COMPONENTS Interpreter)
suite(e2e "end-to-end and timeline tests" "${e2e_not_here}" "${Python3_FOUND}" "Python 3 (python3)")

find_package(Relacy QUIET)
suite(model "model checks" "${unsanitized_native}" "${Relacy_FOUND}" "Relacy (relacy-dev)")

# Another project that uses the library builds with this build's compiler
# and flags but none of its sanitizer runtimes' link options, so only
# plain native builds have it; it needs nothing more.
suite(consumer "install-then-consume tests" "${unsanitized_native}" TRUE "")

not_here(memcheck_not_here "${unsanitized_native}" "valgrind runs on Linux only here"
         NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
find_package(Valgrind QUIET)
suite(memcheck "memcheck" "${memcheck_not_here}" "${Valgrind_FOUND}" "valgrind (valgrind)")

# The benchmark measures an optimized native build; Debian's Google Benchmark
# and Boost.Fiber are built for libstdc++.
not_here(bench_not_here "${unsanitized_native}" "Debian's packages are built for libstdc++, not this runtime"
         NOT CHANNELS_USING_LIBSTDCXX)
find_package(benchmark QUIET)
suite(bench "benchmark" "${bench_not_here}" "${benchmark_FOUND}" "Google Benchmark (libbenchmark-dev)")

not_here(fiber_not_here "${bench_not_here}" "no benchmark to run it in" NOT SUITE_bench)
find_package(Boost QUIET COMPONENTS fiber)
suite(fiber "benchmark's Boost.Fiber case" "${fiber_not_here}" "${Boost_FOUND}" "Boost.Fiber (libboost-fiber-dev)")
