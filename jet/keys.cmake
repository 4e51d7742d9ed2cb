# Index keys: the compiled-in collation tables (generated from the data files
# in jet/collation/ at build time) and the key encoder's tests.
set(_coll "${CMAKE_CURRENT_SOURCE_DIR}/collation")
add_executable(make_collation_tables "${_coll}/make_collation_tables.cc")
set(_coll_inputs
  "${_coll}/index_codes_gen_97.txt"
  "${_coll}/index_mappings_ext_gen_97.txt"
  "${_coll}/index_codes_genleg.txt"
  "${_coll}/index_codes_ext_genleg.txt"
  "${_coll}/sort_codes_general_2010.txt")
set(_coll_out "${CMAKE_CURRENT_BINARY_DIR}/collation_tables.cc")
add_custom_command(
  OUTPUT "${_coll_out}"
  COMMAND make_collation_tables "${_coll_out}" ${_coll_inputs}
  DEPENDS make_collation_tables ${_coll_inputs}
  COMMENT "Generating the text collation tables"
  VERBATIM)
target_sources(jet PRIVATE "${_coll_out}")

mdbcare_test(jet_keys_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/index_key_test.cc"
  LIBS jet)

mdbcare_test(jet_keys_corpus_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/index_key_corpus_test.cc"
  LIBS jet)

mdbcare_test(jet_table_keys_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/table_keys_test.cc"
  LIBS jet)
