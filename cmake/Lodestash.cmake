# lodestash_library(NAME name SOURCES ... DEPS ... [TEST_DEPS ...])
# Builds lodestash_<name> from the given sources and, when tests are on, a test
# executable <name>_tests from every *_test.cpp in the calling folder, linked
# with the shared test helpers (lodestash_util_testing).
function(lodestash_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  add_library(lodestash_${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(lodestash_${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(lodestash_${L_NAME} PUBLIC ${L_DEPS})
  if(LODESTASH_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${L_NAME}_tests ${tests})
      target_link_libraries(${L_NAME}_tests PRIVATE lodestash_${L_NAME} ${L_TEST_DEPS}
                            lodestash_util_testing GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${L_NAME}_tests PRIVATE
                                 LODESTASH_TESTDATA="${CMAKE_SOURCE_DIR}/testdata")
      set_target_properties(${L_NAME}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                            ${CMAKE_BINARY_DIR}/tests)
      gtest_discover_tests(${L_NAME}_tests PROPERTIES LABELS unit
                           DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()

# Turns a file into a C++ source defining `const std::string_view <symbol>`
# with its bytes, so data files and pages ship inside the executable.
function(lodestash_embed target input symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake)
  target_sources(${target} PRIVATE ${out})
endfunction()
