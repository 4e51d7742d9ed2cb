# Tests of the file-handle layer: handles that all read the file an
# operation opened, special files refused at once.
mdbcare_test(jet_files_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_test.cc
  LIBS jet)

# Tests of whole-file copies and scratch files, with the kernel's copy calls
# replaced to take each path.
mdbcare_test(jet_file_copy_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_copy_test.cc
  LIBS jet)
