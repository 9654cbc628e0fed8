# The examples' work directory: tevra-run's tiny model (its context binary from the fixture
# description, its tokenizer and dialog configuration), the tiny text encoder and the
# examples' own configurations. Run by ctest as the fixture of the example tests.
#   cmake -DFIXTURE_TOOL=... -DWORK=... -DAPP_DIR=apps/tevra-run -DEXAMPLE_DIR=examples -P make-fixtures.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(description "${APP_DIR}/tiny-model.json" "${EXAMPLE_DIR}/tiny-encoder.json")
  execute_process(COMMAND "${FIXTURE_TOOL}" "${description}" "${WORK}" RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tevra-fixture ${description} failed: ${rc}")
  endif()
endforeach()
file(COPY "${APP_DIR}/tokenizer.json" "${APP_DIR}/tiny-dialog.json" "${EXAMPLE_DIR}/tiny-embedding.json"
  DESTINATION "${WORK}")
# The one-node pipeline's node: a text generator of the tiny dialog's configuration.
file(READ "${APP_DIR}/tiny-dialog.json" dialog_config)
string(JSON dialog GET "${dialog_config}" dialog)
string(JSON node SET "{}" text-generator "${dialog}")
file(WRITE "${WORK}/tiny-node.json" "${node}\n")
