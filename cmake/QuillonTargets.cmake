# Helpers that every module, test and benchmark folder uses, so that a folder's
# CMakeLists.txt is a few lines and all targets share one set of rules.

set(QUILLON_WARNINGS -Wall -Wextra -Werror)

# The test executables link dozens of static libraries with the sanitizer
# runtimes and full debug information; lld links them in about a third of the
# time of the default linker (measured against gold and mold too).
option(QUILLON_LLD "Link with lld when the compiler accepts it" ON)
if(QUILLON_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" QUILLON_HAVE_LLD)
  if(QUILLON_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# A position-independent test executable (the compiler's default) starts in
# the dynamic loader applying a
# quarter of a million relative relocations or more under ASan, one
# copy-on-write page fault after another; at a fixed address a small test
# executable has 4 thousand, and a one-test process takes about 5% less CPU.
# Test executables are not shipped, so they link at a fixed address; their
# objects stay -fPIC as Qt requires, so addresses of Qt's functions and data
# still come from the libraries.
option(QUILLON_TEST_NO_PIE "Link test executables as position-dependent" ON)
if(QUILLON_TEST_NO_PIE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-no-pie" QUILLON_HAVE_NO_PIE)
endif()

# Precompiled headers, for a folder that asks (PCH). With -g and the sanitizers
# the precompiled gtest/gmock/standard set is 120 MB: loading it costs as much
# system time as it saves in parsing, so no target uses one by default. The
# same holds for the libraries: a 150 MB set of the standard library, Qt Core
# and POCO JSON, shared (REUSE_FROM) by the sixteen heaviest model and
# presenter libraries, made their unity batches take 6% more CPU, not less.
# (ccache caches such compilations only with
# CCACHE_SLOPPINESS=pch_defines,time_macros.) Measured again with -g1 and the
# tests at -O0: one set of gtest, gmock and the standard library (100 MB)
# shared by every test executable (REUSE_FROM) made five test folders' batches
# take from 5% less to 12% more CPU (one of them 74% more): loading it costs
# more system time than it saves in parsing.
set(QUILLON_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <memory> <functional> <filesystem>
  <fstream> <mutex> <thread> <chrono> <atomic> <map>)
option(QUILLON_PCH "Use the precompiled headers that folders ask for" ON)

# Unity builds, for the folders that ask. OFF compiles every source on its own:
# the check that no source leans on a header or macro that an earlier source
# of its batch brought in.
option(QUILLON_UNITY "Compile the folders that ask for it in unity batches" ON)

# quillon_speedups(<target> <unity> <pch headers...>): the build-time options a
# folder asks for. A true <unity> compiles the folder's sources in batches of 8
# as one translation unit each; a number is the batch size instead. Only for
# folders whose sources share no file-local names (anonymous namespaces, static
# functions, macros): new code may collide, so it is never the default.
function(quillon_speedups name unity)
  if(unity AND QUILLON_UNITY)
    set(_batch 8)
    if(unity MATCHES "^[0-9]+$")
      set(_batch ${unity})
    endif()
    # GCC takes the included sources for headers and warns about fixtures in
    # anonymous namespaces; within one translation unit that is harmless.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(QUILLON_PCH AND ARGN)
    target_precompile_headers(${name} PRIVATE ${ARGN})
  endif()
endfunction()

if(QUILLON_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex,
  # std::function) at -O1 with the sanitizers; keep them visible but not fatal.
  list(APPEND QUILLON_WARNINGS -Wno-error=maybe-uninitialized)
endif()

# quillon_automoc(<target> <sources...>): moc only for a target whose sources
# or their headers declare meta-objects. Every target with AUTOMOC on costs an
# autogen step, which also waits until all its link dependencies are built,
# and a compiled moc collection, empty for most folders: of the 124 module and
# test targets, 97 declare none. A folder that adds a Q_OBJECT class is picked
# up at the next configure, as its sources are globbed (CONFIGURE_DEPENDS).
function(quillon_automoc name)
  set(_files ${ARGN})
  foreach(_f ${ARGN})
    if(_f MATCHES "\\.(cpp|cc)$")
      string(REGEX REPLACE "\\.(cpp|cc)$" ".h" _h ${_f})
      if(EXISTS ${_h})
        list(APPEND _files ${_h})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _files)
  foreach(_f ${_files})
    if(_f MATCHES "\\.(cpp|cc|h)$")
      file(STRINGS ${_f} _meta REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA" LIMIT_COUNT 1)
      if(_meta)
        return()
      endif()
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES AUTOMOC OFF)
endfunction()

# quillon_module(<target> [DIRS <subfolder>...] [SOURCES <file>...]
#                [DEPS <public link>...] [PRIVATE_DEPS <private link>...]
#                [UNITY [UNITY_BATCH <n>] [UNITY_SKIP <file>...]] [PCH <header>...])
# A static library of the .cpp/.h files of the current folder (and DIRS).
# Every module includes from the src/ root: #include "base/log/log.h".
# UNITY and PCH: see quillon_speedups (PCH headers must come from DEPS).
# A library's unity batches hold 16 sources, not 8: its sources share most of
# their headers and template instantiations, and over src/ under the
# sanitizers 16 took 6% less CPU than 8 (the whole folder in one batch 5% less
# again, but then every edit recompiles all of it). UNITY_BATCH sets the size
# for a folder where one batch pays more. UNITY_SKIP keeps sources out of the
# batches: those that include system headers defining everyday words as macros
# (X11's Status, None, Bool).
function(quillon_module name)
  cmake_parse_arguments(M "UNITY" "UNITY_BATCH" "DIRS;SOURCES;DEPS;PRIVATE_DEPS;PCH;UNITY_SKIP" ${ARGN})
  set(_src ${M_SOURCES})
  foreach(_d . ${M_DIRS})
    file(GLOB _found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.h
      ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.qrc)
    list(APPEND _src ${_found})
  endforeach()
  set(_compiled ${_src})
  list(FILTER _compiled INCLUDE REGEX "\\.(cpp|qrc|cc)$")
  if(NOT _compiled)
    # A module whose sources are not written yet still links for its dependents.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_src})
  quillon_automoc(${name} ${_src})
  if(M_UNITY_SKIP)
    set_source_files_properties(${M_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUILLON_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set(_unity OFF)
  if(M_UNITY)
    set(_unity 16)
    if(M_UNITY_BATCH)
      set(_unity ${M_UNITY_BATCH})
    endif()
  endif()
  quillon_speedups(${name} ${_unity} ${M_PCH})
endfunction()

# A UNITY test folder compiles as one translation unit: each further source in
# a batch shares the gtest/gmock code and the fixtures' inline code of the
# others. Batches of 8 took a fifth more CPU than whole folders; the largest
# folder batch needs about 3.5 GB of memory.
set(QUILLON_TEST_UNITY_BATCH 32 CACHE STRING "Sources of a UNITY test folder compiled as one translation unit")

# Tests run in shards: one process per shard of a test executable, each test
# still with its own sysroot. A process of a sanitized test executable costs
# about half a second of CPU before its first test (ASan's registration of
# globals, relocations, page faults, the leak check at exit), more than most
# tests themselves: run one per test, that start-up was most of the tests'
# CPU. 0 registers every test as its own ctest test, in its own process (to
# pick one with ctest -R, or to rule out one test affecting another).
set(QUILLON_TEST_SHARD_SIZE 12 CACHE STRING "Tests of an executable run in one process (0: one process per test)")

# The tests' own sources (fixtures, gtest and gmock expansions) compile at -O0
# under the sanitizers: their unity batches are the heaviest translation units
# of the build and take half the CPU at -O0 that they take at -O1, while the
# whole run of the tests takes as long as before, since the code they exercise
# (the libraries, at the level QUILLON_SANITIZE_OPT sets) is where the time goes.
option(QUILLON_TEST_O0 "Compile the test executables' own sources at -O0 in the sanitizer build" ON)

# quillon_test(<target> [DIRS ...] [SOURCES ...] DEPS <libs...> [LABEL <label>]
#              [UNITY] [PCH] [SHARD_SIZE <n>] [COST <seconds>])
# One GoogleTest executable; each test runs with its own temporary sysroot
# (see tests/support) and Qt's offscreen platform. UNITY: see quillon_speedups;
# PCH precompiles QUILLON_TEST_PCH. A test folder's sources spend most of
# their time in code generation for the gtest macros, which a unity batch
# shares: compiling seven test sources as one takes less than half the CPU.
# SHARD_SIZE: tests per process for this executable instead of
# QUILLON_TEST_SHARD_SIZE, for tests that each take many seconds of waiting
# (whole programs started, time-outs run out): one or two per process lets
# ctest run them beside each other and beside the rest, where a shard of
# twelve would be the run's last straggler. COST: the seconds one shard takes,
# so that a fresh build tree, which has no timings of an earlier run yet,
# starts its longest tests first.
function(quillon_test name)
  if(NOT QUILLON_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "UNITY;PCH" "LABEL;SHARD_SIZE;COST" "DIRS;SOURCES;DEPS" ${ARGN})
  set(_src ${T_SOURCES})
  foreach(_d . ${T_DIRS})
    file(GLOB _found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.h)
    list(APPEND _src ${_found})
  endforeach()
  set(_compiled ${_src})
  list(FILTER _compiled INCLUDE REGEX "\\.cpp$")
  if(NOT _compiled)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL ${name})
  endif()
  add_executable(${name} ${_src})
  quillon_automoc(${name} ${_src})
  target_compile_options(${name} PRIVATE ${QUILLON_WARNINGS})
  if(QUILLON_SANITIZE AND QUILLON_TEST_O0)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} quillon_test_support GTest::gmock)
  if(QUILLON_TEST_NO_PIE AND QUILLON_HAVE_NO_PIE)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  set(_unity OFF)
  if(T_UNITY)
    set(_unity ${QUILLON_TEST_UNITY_BATCH})
  endif()
  set(_pch)
  if(T_PCH)
    set(_pch ${QUILLON_TEST_PCH})
  endif()
  quillon_speedups(${name} ${_unity} ${_pch})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set(_env "QT_QPA_PLATFORM=offscreen;QUILLON_TEST_BIN=${CMAKE_BINARY_DIR}/bin")
  if(QUILLON_TEST_SHARD_SIZE LESS_EQUAL 0)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
      PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "${_env}"
      DISCOVERY_TIMEOUT 60)
    return()
  endif()
  # The number of tests, counted from the sources (a parameterised test counts
  # once, one run in a process of its own too), sets the number of shards;
  # gtest deals the tests out round robin.
  set(_count 0)
  foreach(_f ${_compiled})
    file(STRINGS ${_f} _defs REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|QUILLON_TEST_F_IN_ITS_OWN_PROCESS|QUILLON_TEST_IN_ITS_OWN_PROCESS)\\(")
    list(LENGTH _defs _n)
    math(EXPR _count "${_count} + ${_n}")
  endforeach()
  set(_size ${QUILLON_TEST_SHARD_SIZE})
  if(T_SHARD_SIZE)
    set(_size ${T_SHARD_SIZE})
  endif()
  math(EXPR _shards "(${_count} + ${_size} - 1) / ${_size}")
  if(_shards LESS 1)
    set(_shards 1)
  endif()
  math(EXPR _last "${_shards} - 1")
  foreach(_i RANGE ${_last})
    add_test(NAME ${name}/${_i} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(${name}/${_i} PROPERTIES LABELS ${T_LABEL}
      ENVIRONMENT "${_env};GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_i}")
    if(T_COST)
      set_tests_properties(${name}/${_i} PROPERTIES COST ${T_COST})
    endif()
  endforeach()
endfunction()

# quillon_benchmark(<target> SOURCES ... DEPS ...)
function(quillon_benchmark name)
  if(NOT QUILLON_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${QUILLON_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  # Helpers shared by benchmarks (common/...).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# quillon_executable(<target> SOURCES ... DEPS ...): a program or stand-in, placed in bin/.
function(quillon_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_compile_options(${name} PRIVATE ${QUILLON_WARNINGS})
  target_link_libraries(${name} PRIVATE ${E_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# Locks say what they guard (base/thread_annotations.h); Clang checks it. GCC
# has no such analysis, and the macros are empty there.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QUILLON_WARNINGS -Wthread-safety)
endif()
