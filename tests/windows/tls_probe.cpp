// Prints libcurl's TLS library and protocols, then fetches one URL trusting only the CA file given, and prints
// the answer's status or libcurl's error. With a third argument, OpenSSL first loads that configuration file, as
// it would load one it found on its own: what the file does to a connection shows. scripts/test-windows reads
// the lines.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdio>

namespace {
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }
} // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: tls_probe URL CA_FILE [OPENSSL_CONFIG]\n");
    return 2;
  }
  if (argc == 4) {
    OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
    if (settings == nullptr || OPENSSL_INIT_set_config_filename(settings, argv[3]) != 1 ||
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, settings) != 1) {
      std::printf("config %s not loaded\n", argv[3]);
      return 1;
    }
    OPENSSL_INIT_free(settings);
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("tls %s\nprotocols", info->ssl_version);
  for (const char* const* protocol = info->protocols; *protocol != nullptr; ++protocol) {
    std::printf(" %s", *protocol);
  }
  std::printf("\n");

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return 1;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return 1;
  }
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    std::printf("status %ld\n", status);
  } else {
    std::printf("error %d %s\n", static_cast<int>(rc), curl_easy_strerror(rc));
  }
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
