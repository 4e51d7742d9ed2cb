# Tests of the spill store and the external sort over it.
mdbcare_test(jet_spill_file_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/spill_file_test.cc
  LIBS jet)
