# Tests of the reading side of the engine.
mdbcare_test(jet_reader_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reader_test.cc
  LIBS jet)

# The dump subcommand, built on its own so that the oracle comparison can
# run it whatever state the mdbcare command is in.
add_executable(jet_dump ${CMAKE_CURRENT_SOURCE_DIR}/dump_tool_main.cc ${CMAKE_SOURCE_DIR}/cli/dump_command.cc)
target_link_libraries(jet_dump PRIVATE jet)
target_include_directories(jet_dump PRIVATE "${CMAKE_SOURCE_DIR}")
