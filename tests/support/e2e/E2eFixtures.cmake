# What every end-to-end run of the daemon agrees on: the collector's port and
# the report URL of the daemon variants built for them (CORVANE_E2E_PORT,
# CORVANE_E2E_URL), and the fixture databases.
#
# corvane_e2e_databases(<target> INPUT <prefix> OUTPUT_DIR <dir>)
#   Builds the encrypted fixture databases <dir>/ipv4.mmdb and <dir>/ipv6.mmdb
#   from <prefix>-v4.json and <prefix>-v6.json (tests/fixtures/make_mmdb.pl),
#   under the end-to-end key (mmdb.key beside this file), as the custom target
#   <target>.
set(CORVANE_E2E_KEY_FILE ${CMAKE_CURRENT_LIST_DIR}/mmdb.key)
set(CORVANE_E2E_PORT 18080)
set(CORVANE_E2E_URL "http://127.0.0.1:${CORVANE_E2E_PORT}/o_iaas_traffic_based_location_isp")

function(corvane_e2e_databases target)
  cmake_parse_arguments(D "" "INPUT;OUTPUT_DIR" "" ${ARGN})
  set(make_mmdb ${PROJECT_SOURCE_DIR}/tests/fixtures/make_mmdb.pl)
  set(outputs)
  foreach(v 4 6)
    add_custom_command(
      OUTPUT ${D_OUTPUT_DIR}/ipv${v}.mmdb
      COMMAND ${CMAKE_COMMAND} -E make_directory ${D_OUTPUT_DIR}
      COMMAND perl ${make_mmdb} --input ${D_INPUT}-v${v}.json
              --output ${D_OUTPUT_DIR}/plain-ipv${v}.mmdb --key-file ${CORVANE_E2E_KEY_FILE}
              --encrypted ${D_OUTPUT_DIR}/ipv${v}.mmdb
      DEPENDS ${make_mmdb} ${D_INPUT}-v${v}.json ${CORVANE_E2E_KEY_FILE}
      COMMENT "Encrypted end-to-end location database ${D_OUTPUT_DIR}/ipv${v}.mmdb")
    list(APPEND outputs ${D_OUTPUT_DIR}/ipv${v}.mmdb)
  endforeach()
  add_custom_target(${target} DEPENDS ${outputs})
endfunction()
