# Tests of stopping an engine operation on request (jet/cancel.h).
mdbcare_test(jet_cancel_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cancel_test.cc
  LIBS jet)
