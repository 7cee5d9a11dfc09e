# A component is the sources of one directory (non-recursive; *_test.cc,
# *_fuzz.cc and *_bench.cc excluded) built as an object library. The
# library targets gather all components; a test links its component's
# closure only, so a component can be built and tested alone.
#
#   sst_component(NAME [DEPS dep...])
#   sst_component_tests(NAME)   one gtest binary per *_test.cc, on ctest
#   sst_test(TARGET COMPONENT SOURCES...)   a custom gtest binary
function(sst_component name)
  cmake_parse_arguments(C "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cc?$")
  if(NOT srcs)
    # Keep an empty component linkable until its sources arrive.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(sst_${name} OBJECT ${srcs})
  target_link_libraries(sst_${name} PUBLIC ${SST_EXTERNAL_LIBS})
  set(closure sst_${name})
  foreach(dep ${C_DEPS})
    get_property(dep_closure GLOBAL PROPERTY SST_CLOSURE_${dep})
    list(APPEND closure ${dep_closure})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY SST_CLOSURE_${name} ${closure})
  set_property(GLOBAL APPEND PROPERTY SST_COMPONENTS sst_${name})
endfunction()

function(sst_test target component)
  if(NOT SSTABLE_TESTS)
    return()
  endif()
  get_property(closure GLOBAL PROPERTY SST_CLOSURE_${component})
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${closure} ${SST_EXTERNAL_LIBS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # Source paths in __FILE__ are relative; tests find their data here.
  target_compile_definitions(${target} PRIVATE
                             SST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 300)
endfunction()

function(sst_component_tests component)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    sst_test(${component}_${stem} ${component} ${t})
  endforeach()
endfunction()

# Registers fuzz target `target` with ctest (label "fuzz"): a short run
# that first replays every seed of `corpus` (when that directory exists),
# through fuzz/run_fuzz_target.sh, which fails on a non-zero exit and on any
# sanitizer report in the output. New inputs go to a work directory in the
# build tree.
function(sst_fuzz_test target corpus)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}_work)
  file(MAKE_DIRECTORY ${work})
  set(args -max_total_time=${SST_FUZZ_SECONDS} -print_final_stats=1 ${work})
  if(EXISTS ${corpus})
    list(APPEND args ${corpus})
  endif()
  add_test(NAME fuzz_${target}
           COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run_fuzz_target.sh
                   $<TARGET_FILE:${target}> ${args})
  set_tests_properties(fuzz_${target} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# Fuzz targets: every *_fuzz.cc of a component becomes a libFuzzer binary
# (only with SSTABLE_FUZZ), run briefly by ctest over its seed corpus
# testdata/<stem>_corpus.
function(sst_component_fuzzers component)
  if(NOT SSTABLE_FUZZ)
    return()
  endif()
  get_property(closure GLOBAL PROPERTY SST_CLOSURE_${component})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    add_executable(${stem} ${f})
    target_link_libraries(${stem} PRIVATE ${closure} ${SST_EXTERNAL_LIBS})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    sst_fuzz_test(${stem} ${CMAKE_CURRENT_SOURCE_DIR}/testdata/${stem}_corpus)
  endforeach()
endfunction()
set(SST_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs under ctest")
