# One package is one directory and one static library named after its path
# (internal/base builds internal_base), with its tests beside it in one test
# binary. Platform files are picked here and nowhere else.
if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
  set(QV_PLATFORM freebsd)
else()
  set(QV_PLATFORM linux)
endif()

# qv_package(SOURCES a.cpp ... [FREEBSD freebsd/x.cpp ...] [LINUX linux/x.cpp ...]
#            [DEPS target ...] [TESTS a_test.cpp ...] [LINUX_TESTS linux/x_test.cpp ...]
#            [FREEBSD_TESTS freebsd/x_test.cpp ...] [TEST_DEPS target ...] [SHARDS n])
function(qv_package)
  cmake_parse_arguments(P "" "SHARDS" "SOURCES;FREEBSD;LINUX;DEPS;TESTS;LINUX_TESTS;FREEBSD_TESTS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" target ${rel})
  string(REPLACE "-" "_" target ${target})
  set(sources ${P_SOURCES})
  set(tests ${P_TESTS})
  if(QV_PLATFORM STREQUAL "freebsd")
    list(APPEND sources ${P_FREEBSD})
    list(APPEND tests ${P_FREEBSD_TESTS})
  else()
    list(APPEND sources ${P_LINUX})
    list(APPEND tests ${P_LINUX_TESTS})
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    # A package of declarations only (an interface others implement).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest GTest::gtest_main)
    qv_unit_test(${target} ${target}_test SHARDS ${P_SHARDS})
  endif()
endfunction()

# qv_unit_test(name executable [SHARDS n]): one unit test, or, for a binary
# long enough to hold the suite's end (under the sanitizers above all), n
# tests named name-1 ... name-n that each run every n-th of its cases, so a
# parallel ctest spreads it over the cores, starting them first (a clean
# build has no timings of its own yet). A case runs in exactly one shard.
function(qv_unit_test name exe)
  cmake_parse_arguments(T "" "SHARDS" "" ${ARGN})
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${exe})
    set_tests_properties(${name} PROPERTIES LABELS unit)
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    add_test(NAME ${name}-${n} COMMAND ${exe})
    set_tests_properties(${name}-${n} PROPERTIES LABELS unit COST 1000
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
