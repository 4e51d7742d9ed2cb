# Tests of the file-handle layer: handles that all read the file an
# operation opened, special files refused at once.
mdbcare_test(jet_files_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_test.cc
  LIBS jet)
