# A deployment file is checked when the build is configured: malformed values are refused with a
# message that names the key. Runs deployment/deployment.cmake in script mode on variants of the
# default deployment written to WORK_DIR, and on the shipped files, which must pass.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P deployment_files_test.cmake

set(_reader "${SOURCE_DIR}/deployment/deployment.cmake")
file(READ "${SOURCE_DIR}/deployment/default.json" _default)
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/ca.crt" "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n")
set(_failures 0)

# check(<name> <file> <expected: "ok" or a text the refusal must contain>)
function(check name file expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DKIVO_DEPLOYMENT=${file} -P "${_reader}"
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REPLACE "\n" " " _said "${_out}${_err}")
  string(REGEX REPLACE " +" " " _said "${_said}")
  if(expected STREQUAL "ok")
    if(NOT _result EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${_said}")
      math(EXPR _count "${_failures} + 1")
      set(_failures ${_count} PARENT_SCOPE)
    endif()
  else()
    string(FIND "${_said}" "${expected}" _at)
    if(_result EQUAL 0 OR _at EQUAL -1)
      message(SEND_ERROR "${name}: expected a refusal saying '${expected}', got ${_result}: ${_said}")
      math(EXPR _count "${_failures} + 1")
      set(_failures ${_count} PARENT_SCOPE)
    endif()
  endif()
endfunction()

# variant(<name> <expected> <string(JSON ...) arguments that change the default file>)
function(variant name expected)
  string(JSON _json ${ARGN})
  file(WRITE "${WORK_DIR}/${name}.json" "${_json}")
  check(${name} "${WORK_DIR}/${name}.json" "${expected}")
  set(_failures ${_failures} PARENT_SCOPE)
endfunction()

set(_two_probes "at least two https addresses")
variant(one_probe "${_two_probes}"
        SET "${_default}" egress_probe_urls "[\"https://198.51.100.53/\"]")
variant(no_probes "${_two_probes}" SET "${_default}" egress_probe_urls "[]")
variant(probes_missing "${_two_probes}" REMOVE "${_default}" egress_probe_urls)
variant(probes_not_a_list "${_two_probes}" SET "${_default}" egress_probe_urls "\"https://a/\"")
variant(plain_http_probe "\"egress_probe_urls;1\" is missing or malformed"
        SET "${_default}" egress_probe_urls "[\"https://198.51.100.53/\", \"http://203.0.113.53/\"]")
variant(probe_trust_without_ca "\"egress_probe_trusts_ca\" needs a \"ca_certificate\""
        SET "${_default}" egress_probe_trusts_ca "true")
variant(probe_trust_as_text "\"egress_probe_trusts_ca\" must be true or false"
        SET "${_default}" egress_probe_trusts_ca "\"yes\"")
variant(bad_pinned_address "\"pinned_address\" is missing or malformed"
        SET "${_default}" pinned_address "\"panel.example.net\"")
variant(three_probes ok SET "${_default}" egress_probe_urls
        "[\"https://198.51.100.53/\", \"https://203.0.113.53/\", \"https://192.0.2.53/\"]")
variant(probe_trust_off_explicitly ok SET "${_default}" egress_probe_trusts_ca "false")
string(JSON _with_ca SET "${_default}" ca_certificate "\"ca.crt\"")
variant(probe_trust_with_ca ok SET "${_with_ca}" egress_probe_trusts_ca "true")
variant(ca_without_probe_trust ok SET "${_with_ca}" egress_probe_trusts_ca "false")
variant(privacy_trust_without_ca "\"privacy_check_trusts_ca\" needs a \"ca_certificate\""
        SET "${_default}" privacy_check_trusts_ca "true")
variant(privacy_trust_with_ca ok SET "${_with_ca}" privacy_check_trusts_ca "true")
variant(geo_ip_host_with_path "\"privacy_check_geo_ip_host\" is missing or malformed"
        SET "${_default}" privacy_check_geo_ip_host "\"ipwho.is/x\"")
variant(geo_ip_host_with_port ok SET "${_default}" privacy_check_geo_ip_host "\"127.0.0.1:9553\"")
variant(no_dns_leak_service ok SET "${_default}" privacy_check_dns_leak_host "\"\"")
string(JSON _without_privacy REMOVE "${_default}" privacy_check_geo_ip_host)
string(JSON _without_privacy REMOVE "${_without_privacy}" privacy_check_dns_leak_host)
variant(privacy_services_left_out ok REMOVE "${_without_privacy}" privacy_check_trusts_ca)

check(shipped_default "${SOURCE_DIR}/deployment/default.json" ok)
check(shipped_demo "${SOURCE_DIR}/deployment/demo.json" ok)

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} deployment file check(s) failed")
endif()
message(STATUS "deployment files: every check passed")
