# Tests of repair: the catalogue of damage made from corpus files, repair of
# undamaged files, faults and interruptions.
mdbcare_test(jet_repair_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/repair_test.cc
  LIBS jet)

# A stand-alone driver: jet_repair [--json] FILE (used by the crash test).
add_executable(jet_repair ${CMAKE_CURRENT_SOURCE_DIR}/repair_tool_main.cc)
target_link_libraries(jet_repair PRIVATE jet)
target_include_directories(jet_repair PRIVATE "${CMAKE_SOURCE_DIR}")
