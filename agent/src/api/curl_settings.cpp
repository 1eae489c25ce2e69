#include "api/curl_settings.hpp"

#include "tls/trust.hpp"

namespace kavlud::api {

void apply_trusted_transfer_settings(CURL* curl) {
  const auto roots = tls::trusted_roots_pem();
  // CURL_BLOB_COPY: the handle keeps its own copy, so the blob may go.
  curl_blob blob{const_cast<char*>(roots->data()), roots->size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(curl, CURLOPT_INTERFACE, "host!0.0.0.0");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // No CA file or directory of the system is looked at.
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

}  // namespace kavlud::api
