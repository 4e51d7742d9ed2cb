# Tests of the reading side of the engine.
mdbcare_test(jet_reader_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reader_test.cc
  LIBS jet)
