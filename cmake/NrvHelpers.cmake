include(GoogleTest)

# Every target sees the repository root, so includes read "component/module/file.hpp".
set(NRV_ROOT ${PROJECT_SOURCE_DIR})

# Debian's python3-torch and python3-numpy import only under the system interpreter.
set(NRV_PYTHON /usr/bin/python3)

# nrv_add_library(name SOURCES ... [DEPS ...])
function(nrv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${NRV_ROOT})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# nrv_add_test(name SOURCES ... [DEPS ...] [FIXTURES ...] [LABELS ...])
# One GoogleTest executable, registered with CTest test by test.
function(nrv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;FIXTURES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE NRV_TEST_DATA_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  set(props "")
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ${props})
endfunction()

# nrv_add_benchmark(name SOURCES ... [DEPS ...]): built with the project, never run by CTest.
function(nrv_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
