# Conversion of Jet 3 databases into the 2000 format (Jet 4).
mdbcare_test(jet_convert_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert_test.cc
  LIBS jet)

# End to end: every Jet 3 corpus file converted, compared with its source
# by both independent readers (the conversion's differences mapped), checked
# by the verifier, compacted again (see convert_e2e.py). One test per file.
if(MDBCARE_TESTS)
  file(GLOB convert_corpus_files CONFIGURE_DEPENDS "${MDBCARE_SHARED_DIR}/corpus/jet3/*.mdb")
  if(NOT convert_corpus_files)
    add_test(NAME jet_convert_e2e.corpus_missing
             COMMAND sh -c "echo 'no Jet 3 corpus under MDBCARE_SHARED_DIR/corpus/jet3'; exit 1")
  endif()
  foreach(f ${convert_corpus_files})
    get_filename_component(name "${f}" NAME_WE)
    add_test(NAME jet_convert_e2e.${name}
             COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/convert_e2e.py
                     --compact $<TARGET_FILE:jet_compact> --mdbcare $<TARGET_FILE:mdbcare>
                     --shared ${MDBCARE_SHARED_DIR} ${f})
    set_tests_properties(jet_convert_e2e.${name} PROPERTIES TIMEOUT 900)
  endforeach()
endif()
