# Reads and checks a deployment file. Used by app/CMakeLists.txt at configure time and, in script
# mode (cmake -DKIVO_DEPLOYMENT=<file> -P deployment/deployment.cmake), by the tests that make sure
# a malformed file is refused. Values are checked against strict patterns because they end up
# inside C++ string literals.
#
# kivo_read_deployment(<file>) sets, in the caller's scope:
#   KIVO_DEPLOYMENT_NAME, _TITLE_SUFFIX, _PANEL_HOST, _WEB_HOST, _PINNED_ADDRESS,
#   _SUBSCRIPTION_URL      texts
#   KIVO_DEPLOYMENT_EGRESS_PROBE_URLS   the probe addresses as C++ array initialiser lines
#   KIVO_DEPLOYMENT_CA_FILE             absolute path of the panel's extra CA, or empty
#   KIVO_DEPLOYMENT_HAS_CA              true/false
#   KIVO_DEPLOYMENT_PROBE_TRUSTS_CA     true/false: the egress probes trust that CA as well
#   KIVO_DEPLOYMENT_GEO_IP_HOST, _DNS_LEAK_HOST   the privacy check's services (host, with a port
#                                       when not 443; the DNS-leak host may be empty: none)
#   KIVO_DEPLOYMENT_PRIVACY_TRUSTS_CA   true/false: the privacy check's services trust that CA

function(_kivo_deployment_text file json out key pattern)
  string(JSON _value ERROR_VARIABLE _error GET "${json}" ${key})
  if(_error OR NOT _value MATCHES "${pattern}")
    message(FATAL_ERROR "${file}: \"${key}\" is missing or malformed (${_value})")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

# A true/false value that may be left out (false).
function(_kivo_deployment_flag file json out key)
  string(JSON _type ERROR_VARIABLE _error TYPE "${json}" ${key})
  set(_flag false)
  if(_type STREQUAL "BOOLEAN")
    string(JSON _value GET "${json}" ${key})
    if(_value)
      set(_flag true)
    endif()
  elseif(NOT _error)
    message(FATAL_ERROR "${file}: \"${key}\" must be true or false")
  endif()
  set(${out} ${_flag} PARENT_SCOPE)
endfunction()

# A text that may be left out (`default`).
function(_kivo_deployment_optional_text file json out key pattern default)
  string(JSON _value ERROR_VARIABLE _error GET "${json}" ${key})
  if(_error)
    set(${out} "${default}" PARENT_SCOPE)
    return()
  endif()
  _kivo_deployment_text("${file}" "${json}" _checked ${key} "${pattern}")
  set(${out} "${_checked}" PARENT_SCOPE)
endfunction()

function(kivo_read_deployment file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file}: deployment file not found")
  endif()
  file(READ "${file}" _json)
  string(JSON _type ERROR_VARIABLE _error TYPE "${_json}")
  if(_error OR NOT _type STREQUAL "OBJECT")
    message(FATAL_ERROR "${file}: not a JSON object")
  endif()
  get_filename_component(_dir "${file}" DIRECTORY)

  set(_host "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  set(_url "^https://[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]+$")
  _kivo_deployment_text("${file}" "${_json}" _name name "^[a-z0-9_-]+$")
  _kivo_deployment_text("${file}" "${_json}" _suffix title_suffix "^[A-Za-z0-9 ()._-]*$")
  _kivo_deployment_text("${file}" "${_json}" _panel panel_host "${_host}")
  _kivo_deployment_text("${file}" "${_json}" _web web_host "${_host}")
  _kivo_deployment_text("${file}" "${_json}" _pinned pinned_address
                        "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  _kivo_deployment_text("${file}" "${_json}" _subscription default_subscription_url "${_url}")

  # The first address is the egress proof's and the periodic probe's; the second confirms a failed
  # first probe before the stall check repairs the tunnel. With one address a single failure
  # would count as confirmed, so a file with fewer is refused.
  string(JSON _count ERROR_VARIABLE _error LENGTH "${_json}" egress_probe_urls)
  if(_error OR _count LESS 2)
    message(FATAL_ERROR "${file}: \"egress_probe_urls\" must list at least two https addresses: "
                        "the egress probe and the stall check's confirmation probe")
  endif()
  set(_probes "")
  math(EXPR _last "${_count} - 1")
  foreach(_index RANGE ${_last})
    _kivo_deployment_text("${file}" "${_json}" _probe "egress_probe_urls;${_index}" "${_url}")
    string(APPEND _probes "    \"${_probe}\",\n")
  endforeach()

  string(JSON _ca_type ERROR_VARIABLE _error TYPE "${_json}" ca_certificate)
  set(_ca_file "")
  set(_has_ca false)
  if(_ca_type STREQUAL "STRING")
    string(JSON _ca GET "${_json}" ca_certificate)
    get_filename_component(_ca_file "${_ca}" ABSOLUTE BASE_DIR "${_dir}")
    if(NOT EXISTS "${_ca_file}")
      message(FATAL_ERROR "${file}: \"ca_certificate\" names a missing file (${_ca})")
    endif()
    file(READ "${_ca_file}" _ca_text)
    if(NOT _ca_text MATCHES "-----BEGIN CERTIFICATE-----" OR _ca_text MATCHES "PRIVATE KEY")
      message(FATAL_ERROR "${_ca_file}: expected PEM certificates only")
    endif()
    set(_has_ca true)
  elseif(NOT _ca_type STREQUAL "NULL")
    message(FATAL_ERROR "${file}: \"ca_certificate\" must be a path or null")
  endif()

  # The egress probes go to public resolvers, which the system's roots vouch for. Only a
  # deployment whose probe endpoints are its own (the local demo) lets them trust its CA too.
  _kivo_deployment_flag("${file}" "${_json}" _probe_trusts_ca egress_probe_trusts_ca)
  if(_probe_trusts_ca AND NOT _has_ca)
    message(FATAL_ERROR "${file}: \"egress_probe_trusts_ca\" needs a \"ca_certificate\"")
  endif()

  # The privacy check's public services; the same rule for their trust. A deployment that cannot
  # offer a DNS-leak test (the local demo: its lookups would leave the machine) names none.
  set(_service "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]+)?$")
  _kivo_deployment_optional_text("${file}" "${_json}" _geo_ip privacy_check_geo_ip_host
                                 "${_service}" "ipwho.is")
  _kivo_deployment_optional_text("${file}" "${_json}" _dns_leak privacy_check_dns_leak_host
                                 "^$|${_service}" "bash.ws")
  _kivo_deployment_flag("${file}" "${_json}" _privacy_trusts_ca privacy_check_trusts_ca)
  if(_privacy_trusts_ca AND NOT _has_ca)
    message(FATAL_ERROR "${file}: \"privacy_check_trusts_ca\" needs a \"ca_certificate\"")
  endif()

  set(KIVO_DEPLOYMENT_NAME "${_name}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_TITLE_SUFFIX "${_suffix}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_PANEL_HOST "${_panel}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_WEB_HOST "${_web}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_PINNED_ADDRESS "${_pinned}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_SUBSCRIPTION_URL "${_subscription}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_EGRESS_PROBE_URLS "${_probes}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_CA_FILE "${_ca_file}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_HAS_CA ${_has_ca} PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_PROBE_TRUSTS_CA ${_probe_trusts_ca} PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_GEO_IP_HOST "${_geo_ip}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_DNS_LEAK_HOST "${_dns_leak}" PARENT_SCOPE)
  set(KIVO_DEPLOYMENT_PRIVACY_TRUSTS_CA ${_privacy_trusts_ca} PARENT_SCOPE)
endfunction()

# Script mode: check the file named by -DKIVO_DEPLOYMENT and say what it holds.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kivo_read_deployment("${KIVO_DEPLOYMENT}")
  message(STATUS "Deployment ${KIVO_DEPLOYMENT_NAME}: ok")
endif()
