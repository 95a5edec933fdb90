# Helpers shared by every package's CMakeLists.txt.

# tolvar_package(<name> SOURCES a.cpp ... [DEPS target ...])
# Makes the static library tolvar_<name>; headers are included as
# "pkg/<name>/x.h" or "platform/<name>/x.h" from src/.
function(tolvar_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tolvar_${name} STATIC ${P_SOURCES})
  target_include_directories(tolvar_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tolvar_${name} PUBLIC ${P_DEPS})
endfunction()

# tolvar_test(<name> SOURCES a_test.cpp ... [DEPS ...] [LABEL unit|integration|gui|e2e])
# One GoogleTest binary registered with CTest under its label.
function(tolvar_test name)
  if(NOT TOLVAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 600
    ENVIRONMENT "TOLVAR_SOURCE_DIR=${CMAKE_SOURCE_DIR};TEST_MODE=1")
endfunction()

# tolvar_bench(<name> SOURCES a_bench.cpp ... [DEPS ...]): a Google Benchmark program.
function(tolvar_bench name)
  if(NOT TOLVAR_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
