# Helpers that keep each folder's CMakeLists.txt short.
#
# mdbcare_library(NAME DEPS...)      a static library from every *.cc in the
#                                    current folder that is not *_test.cc,
#                                    *_main.cc or *_fuzz.cc; headers are
#                                    included as "folder/name.h" from the root.
# mdbcare_test(NAME SOURCES... LIBS...) a GoogleTest executable registered
#                                    with CTest; tests run from the build
#                                    folder and find shared material through
#                                    the MDBCARE_SHARED_DIR environment variable.

function(mdbcare_library name)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  list(FILTER srcs EXCLUDE REGEX "(_test|_main|_fuzz)\\.cc$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  if(ARGN)
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

function(mdbcare_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT MDBCARE_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    # Two properties, not one ENVIRONMENT list: the list's ';' would split it
    # into separate property arguments and drop the second variable.
    PROPERTIES ENVIRONMENT "MDBCARE_SHARED_DIR=${MDBCARE_SHARED_DIR}"
               ENVIRONMENT_MODIFICATION "MDBCARE_BUILD_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()
