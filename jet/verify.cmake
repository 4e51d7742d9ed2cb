# Tests of the verifier and the space accounting: the corpus must verify
# clean at error level, and every kind of damage made from corpus files must
# produce the finding that names it.
mdbcare_test(jet_verify_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verify_test.cc
  LIBS jet)
mdbcare_test(jet_damage_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/damage_test.cc
  LIBS jet)
# The verifier checks tables on several threads.
find_package(Threads REQUIRED)
target_link_libraries(jet PUBLIC Threads::Threads)
