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

# End to end: every corpus file compacted, compared by both independent
# readers, compacted again (see compact_e2e.py). One test per file.
if(MDBCARE_TESTS)
  file(GLOB compact_corpus_files CONFIGURE_DEPENDS "${MDBCARE_SHARED_DIR}/corpus/*/*.mdb"
       "${MDBCARE_SHARED_DIR}/corpus/ace/*.accdb")
  if(NOT compact_corpus_files)
    add_test(NAME jet_compact_e2e.corpus_missing
             COMMAND sh -c "echo 'no corpus under MDBCARE_SHARED_DIR/corpus'; exit 1")
    set_tests_properties(jet_compact_e2e.corpus_missing PROPERTIES LABELS e2e)
  endif()
  foreach(f ${compact_corpus_files})
    get_filename_component(name "${f}" NAME_WLE)
    add_test(NAME jet_compact_e2e.${name}
             COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/compact_e2e.py
                     --compact $<TARGET_FILE:jet_compact> --mdbcare $<TARGET_FILE:mdbcare>
                     --shared ${MDBCARE_SHARED_DIR} ${f})
    set_tests_properties(jet_compact_e2e.${name} PROPERTIES TIMEOUT 900 LABELS e2e)
  endforeach()
  # The large workload: reference usage maps and a reference free-page map
  # in the result, tables of 180 000 rows, three-level index trees.
  if(EXISTS "${MDBCARE_SHARED_DIR}/perf/bloated-large.mdb.zst")
    add_test(NAME jet_compact_e2e.perf_bloated_large
             COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/compact_e2e.py --no-oracle
                     --compact $<TARGET_FILE:jet_compact> --mdbcare $<TARGET_FILE:mdbcare>
                     --shared ${MDBCARE_SHARED_DIR} ${MDBCARE_SHARED_DIR}/perf/bloated-large.mdb.zst)
    set_tests_properties(jet_compact_e2e.perf_bloated_large PROPERTIES TIMEOUT 1200 LABELS "e2e;slow")
  endif()
endif()
