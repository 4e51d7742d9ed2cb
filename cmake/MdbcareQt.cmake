# Tests of the Qt parts.
#
# mdbcare_qt_test(NAME SOURCES... LIBS...) a GoogleTest executable whose
#   main makes a QApplication; CTest runs it through with_display.py, which
#   gives it an Xvfb display of its own (or reports it skipped, exit 77,
#   when no display server can be had). Screenshots go to
#   build/<kind>/screenshots.


function(mdbcare_qt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT MDBCARE_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} mdbcare_qt_test_main Qt6::Test GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND python3 "${CMAKE_SOURCE_DIR}/platform/qt/testing/with_display.py" $<TARGET_FILE:${name}>)
  set(env "MDBCARE_SHARED_DIR=${MDBCARE_SHARED_DIR}" "MDBCARE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(MDBCARE_SANITIZE)
    # Qt and the libraries below it keep a few allocations for the life of
    # the process (fonts, the X connection); they are not ours.
    list(APPEND env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/qt/testing/lsan.supp")
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 ENVIRONMENT "${env}")
endfunction()
