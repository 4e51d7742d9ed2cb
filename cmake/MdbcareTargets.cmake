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
#
# Every test carries one label of its kind, so that a kind runs alone
# (`ctest -L unit` is the fast set a developer runs while working):
#   unit    GoogleTest tests that need nothing beyond the build (the default)
#   corpus  GoogleTest tests that read the corpus under MDBCARE_SHARED_DIR:
#           the targets listed in MDBCARE_CORPUS_TEST_TARGETS below
#   e2e     drivers (add_test) that run the built programs on files, and
#           the Qt tests, each run whole under a display of its own
# and the long runs (the large workload, the in-place runs with their crash
# test) also carry `slow`, so that `ctest -LE slow` leaves them out.
set(MDBCARE_CORPUS_TEST_TARGETS
  cli_check_command_test
  dao_dbengine_test
  jet_compact_test
  jet_convert_test
  jet_damage_test
  jet_dump_command_test
  jet_judgement_test
  jet_keys_corpus_test
  jet_reader_corpus_test
  jet_reader_test
  jet_repair_test
  jet_table_keys_test
  jet_verify_test
  mdbcare_binary_test)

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
  set(kind unit)
  if(name IN_LIST MDBCARE_CORPUS_TEST_TARGETS)
    set(kind corpus)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    # Two properties, not one ENVIRONMENT list: the list's ';' would split it
    # into separate property arguments and drop the second variable.
    PROPERTIES ENVIRONMENT "MDBCARE_SHARED_DIR=${MDBCARE_SHARED_DIR}"
               ENVIRONMENT_MODIFICATION "MDBCARE_BUILD_DIR=set:${CMAKE_BINARY_DIR}"
               LABELS ${kind})
endfunction()
