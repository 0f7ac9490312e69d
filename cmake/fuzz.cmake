# Fuzz targets: one executable per parser that a peer or client can reach.
#
#   lodestash_fuzz_target(NAME kad_message LIBS lodestash_p2p_kad)
#
# builds kad_message_fuzz from kad_message_fuzz.cpp in the calling folder (or
# SOURCE), a file defining LLVMFuzzerTestOneInput. The target's seed corpus,
# small hand-picked valid inputs plus every crash input found and fixed, is
# testdata/fuzz/<NAME>/.
#
# With LODESTASH_FUZZ=ON (clang only) all code is compiled with coverage
# instrumentation and AddressSanitizer, so libFuzzer sees inside the code
# under test and not only the target file; targets are linked with libFuzzer
# into <build>/fuzz/. scripts/fuzz.sh configures such a build and runs one.
#
# In an ordinary build each target is linked with a replay main instead and
# runs over its seed corpus as a unit test (fuzz_replay.<NAME>), so the
# corpora, and the crashes kept in them, stay passing.
option(LODESTASH_FUZZ "Build libFuzzer targets with all code instrumented (clang only)" OFF)

if(LODESTASH_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LODESTASH_FUZZ needs clang: configure with CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

function(lodestash_fuzz_target)
  cmake_parse_arguments(F "" "NAME;SOURCE" "LIBS" ${ARGN})
  if(NOT F_SOURCE)
    set(F_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}_fuzz.cpp)
  endif()
  set(exe ${F_NAME}_fuzz)
  if(LODESTASH_FUZZ)
    add_executable(${exe} ${F_SOURCE})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  elseif(LODESTASH_BUILD_TESTS)
    add_executable(${exe} ${F_SOURCE} ${CMAKE_SOURCE_DIR}/src/util/testing/fuzz_replay_main.cpp)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME fuzz_replay.${F_NAME}
             COMMAND ${exe} ${CMAKE_SOURCE_DIR}/testdata/fuzz/${F_NAME})
    set_tests_properties(fuzz_replay.${F_NAME} PROPERTIES LABELS unit)
  else()
    return()
  endif()
  target_link_libraries(${exe} PRIVATE ${F_LIBS})
endfunction()
