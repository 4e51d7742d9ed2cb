# Tests of the reading side of the engine.
mdbcare_test(jet_reader_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reader_test.cc
  LIBS jet)
mdbcare_test(jet_reader_corpus_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reader_corpus_test.cc
  LIBS jet)

# The dump subcommand, built on its own so that the oracle comparison can
# run it whatever state the mdbcare command is in. A test driver only.
if(MDBCARE_TESTS)
  add_executable(jet_dump ${CMAKE_CURRENT_SOURCE_DIR}/dump_tool_main.cc ${CMAKE_SOURCE_DIR}/cli/dump_command.cc
                 ${CMAKE_SOURCE_DIR}/cli/json_string.cc ${CMAKE_SOURCE_DIR}/cli/password_input.cc ${CMAKE_SOURCE_DIR}/cli/outcome.cc)
  target_link_libraries(jet_dump PRIVATE jet)
  target_include_directories(jet_dump PRIVATE "${CMAKE_SOURCE_DIR}")
endif()

# Oracle comparison: for every corpus file (.mdb and .accdb), our dump against both
# independent readers, value by value (see oracle_compare.py for what is
# normalised and why). One test per file so that they run in parallel.
if(MDBCARE_TESTS)
  # ACE files (.accdb) too; an Office-encrypted one ("*-encrypted.accdb")
  # is checked to be refused.
  file(GLOB reader_corpus_files CONFIGURE_DEPENDS "${MDBCARE_SHARED_DIR}/corpus/*/*.mdb"
       "${MDBCARE_SHARED_DIR}/corpus/*/*.accdb")
  if(NOT reader_corpus_files)
    add_test(NAME jet_oracle.corpus_missing
             COMMAND sh -c "echo 'no corpus under MDBCARE_SHARED_DIR/corpus'; exit 1")
    set_tests_properties(jet_oracle.corpus_missing PROPERTIES LABELS e2e)
  endif()
  foreach(f ${reader_corpus_files})
    get_filename_component(name "${f}" NAME_WLE)
    add_test(NAME jet_oracle.${name}
             COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/oracle_compare.py
                     --dump $<TARGET_FILE:jet_dump> --shared ${MDBCARE_SHARED_DIR} ${f})
    set_tests_properties(jet_oracle.${name} PROPERTIES TIMEOUT 900 LABELS e2e)
  endforeach()
endif()

mdbcare_test(jet_dump_command_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dump_command_test.cc ${CMAKE_SOURCE_DIR}/cli/dump_command.cc ${CMAKE_SOURCE_DIR}/cli/json_string.cc ${CMAKE_SOURCE_DIR}/cli/password_input.cc ${CMAKE_SOURCE_DIR}/cli/outcome.cc
  LIBS jet)

# The terminal prompt for a password, on a pseudo-terminal.
find_program(SCRIPT_PROGRAM script)
if(MDBCARE_TESTS AND SCRIPT_PROGRAM)
  add_test(NAME jet_dump_password_prompt
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/dump_tty_test.sh $<TARGET_FILE:jet_dump>
                   ${MDBCARE_SHARED_DIR}/corpus/jet4/mdbreader-V2000-with-password.mdb)
  set_tests_properties(jet_dump_password_prompt PROPERTIES LABELS e2e)
elseif(MDBCARE_TESTS)
  message(STATUS "script(1) not found: the terminal password prompt test is not built")
endif()

# ACE (.accdb) files: recognition, encryption refused, ACE's types.
mdbcare_test(jet_ace_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ace_test.cc
  LIBS jet)
