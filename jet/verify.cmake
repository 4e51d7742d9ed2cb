# Tests of the verifier and the space accounting: the corpus must verify
# clean at error level, and every kind of damage made from corpus files must
# produce the finding that names it.
mdbcare_test(jet_verify_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verify_test.cc
  LIBS jet)
mdbcare_test(jet_damage_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/damage_test.cc
  LIBS jet)
# `mdbcare check` (cli/check_command.cc) is tested here, beside the verifier
# it drives, so that it needs no command-line target of its own.
mdbcare_test(check_command_test
  SOURCES ${CMAKE_SOURCE_DIR}/cli/check_command_test.cc ${CMAKE_SOURCE_DIR}/cli/check_command.cc
  LIBS jet)
