# Turns a PEM bundle of root certificates into a C++ source that carries each
# certificate as one string literal (one literal per certificate keeps every
# literal well under the length compilers must support).
#
#   cmake -DBUNDLE=<pem file> -DOUTPUT=<cpp file> -P embed_roots.cmake
if(NOT BUNDLE OR NOT OUTPUT)
  message(FATAL_ERROR "embed_roots.cmake needs -DBUNDLE=<pem> and -DOUTPUT=<cpp>")
endif()
if(NOT EXISTS "${BUNDLE}")
  message(FATAL_ERROR "root certificate bundle ${BUNDLE} not found (Debian package ca-certificates)")
endif()

file(READ "${BUNDLE}" bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${bundle}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate found in ${BUNDLE}")
endif()

set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "    R\"kavlud_pem(${cert}\n)kavlud_pem\",\n")
endforeach()

file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${BUNDLE}; do not edit.
#include \"tls/public_roots.hpp\"

namespace kavlud::tls::detail {

std::span<const std::string_view> public_root_pems() {
  static constexpr std::string_view pems[${count}] = {
${body}  };
  return pems;
}

}  // namespace kavlud::tls::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
