# vemo_add_test(NAME SOURCES... [LIBS ...] [LABELS ...] [TIMEOUT s])
#
# One GoogleTest executable registered with CTest. Tests labelled `db` share
# the one private database server of the run and never run at the same time
# (they reset its tables); `netns` tests create network namespaces and are
# serialised as well.
if(VEMO_TESTS)
  find_package(GTest REQUIRED)
endif()

function(vemo_add_test name)
  if(NOT VEMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VEMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VEMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if("db" IN_LIST T_LABELS OR "netns" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK vemo_shared_state)
  endif()
endfunction()
