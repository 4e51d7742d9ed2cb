# Tests of the writing side of the engine: page builders and compaction.
mdbcare_test(jet_page_builders_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/page_builders_test.cc
  LIBS jet)
mdbcare_test(jet_compact_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/compact_test.cc
  LIBS jet)

# A stand-alone driver: jet_compact SOURCE DESTINATION.
add_executable(jet_compact ${CMAKE_CURRENT_SOURCE_DIR}/compact_tool_main.cc)
target_link_libraries(jet_compact PRIVATE jet)
target_include_directories(jet_compact PRIVATE "${CMAKE_SOURCE_DIR}")
