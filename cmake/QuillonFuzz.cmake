# libFuzzer targets of the project's own parsers (fuzz/), built only with
# -DQUILLON_FUZZ=ON and clang. Every library of such a build carries the
# fuzzer's coverage instrumentation and the sanitizers, so a finding in any
# parser below a target shows up as a crash with its input.
option(QUILLON_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang; see scripts/fuzz.sh)" OFF)

if(QUILLON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLON_FUZZ needs clang and libFuzzer: run 'scripts/setup.sh --fuzz', then configure "
                        "with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz.sh does both)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
  # The libraries' warnings are the GCC build's concern; clang's own do not stop a fuzzing run.
  list(APPEND QUILLON_WARNINGS -Wno-error)
  add_custom_target(quillon_fuzzers)
endif()

# quillon_fuzzer(<target> SOURCES <file>... DEPS <libs>...)
# One libFuzzer executable in <build>/fuzz/; its seed corpus is fuzz/corpus/<target>/.
function(quillon_fuzzer name)
  if(NOT QUILLON_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${QUILLON_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(quillon_fuzzers ${name})
endfunction()
