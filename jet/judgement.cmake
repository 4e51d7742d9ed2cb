# One judgement across check, compaction and repair: damaged copies of
# corpus files, each a case on which the three must agree (a table of the
# kinds of disagreement, and a bounded run of random damage).
mdbcare_test(jet_judgement_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/judgement_test.cc
  LIBS jet)

# The same cross-check on many random cases, run by hand:
# jet_judge [--cases N] [--seed S] FILE...
add_executable(jet_judge ${CMAKE_CURRENT_SOURCE_DIR}/judge_tool_main.cc)
target_link_libraries(jet_judge PRIVATE jet)
target_include_directories(jet_judge PRIVATE "${CMAKE_SOURCE_DIR}")
