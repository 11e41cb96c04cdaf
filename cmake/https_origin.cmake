# pelorine_check_https_origin(<variable>): stops the configuration unless the
# variable holds an https origin without path, query or user information
# (https://host[:port]) whose port, when written, is within 1-65535.
function(pelorine_check_https_origin variable)
  set(origin "${${variable}}")
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  if(NOT origin MATCHES "^https://(${label}\\.)*${label}(:[0-9]+)?$")
    message(FATAL_ERROR "${variable} must be an https origin without path, query or user information "
                        "(https://host[:port]), got '${origin}'")
  endif()
  if(origin MATCHES ":([0-9]+)$")
    if(CMAKE_MATCH_1 EQUAL 0 OR CMAKE_MATCH_1 GREATER 65535)
      message(FATAL_ERROR "${variable} has a port outside 1-65535")
    endif()
  endif()
endfunction()
