# Runs example-profile and reads the report it wrote as JSON: the one component is the dialog
# "dialog0" with its creation and its query, in that order, and the query's measurements.
#   cmake -DPROGRAM=example-profile -DREPORT=profile.json -P check-profile.cmake
execute_process(COMMAND "${PROGRAM}" tiny-dialog.json "${REPORT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${rc}")
endif()
file(READ "${REPORT}" report)
string(JSON artifact GET "${report}" header artifact_type)
string(JSON components LENGTH "${report}" components)
string(JSON name GET "${report}" components 0 name)
string(JSON kind GET "${report}" components 0 type)
string(JSON first GET "${report}" components 0 events 0 type)
string(JSON second GET "${report}" components 0 events 1 type)
string(JSON ttft GET "${report}" components 0 events 1 time-to-first-token unit)
string(JSON generated GET "${report}" components 0 events 1 num-generated-tokens value)
set(got "${artifact} ${components} ${name} ${kind} ${first} ${second} ${ttft} ${generated}")
# The tiny model answers until the dialog's "max-num-tokens", 64.
set(want "TEVRA_PROFILE 1 dialog0 dialog TevraDialog_create TevraDialog_query us 64")
if(NOT got STREQUAL want)
  message(FATAL_ERROR "the report holds \"${got}\", not \"${want}\"")
endif()
