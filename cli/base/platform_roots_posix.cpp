#include "cli/base/platform_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace velmorix::cli::platform {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

enum class Source { system, environment };

struct Roots {
  std::string pem;            // every kept certificate, PEM, once each
  std::set<std::string> seen; // DER of the kept ones, so a folder of hash links adds nothing twice
};

bool usable_now(X509* cert) {
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0 &&
         X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 1) == 1;
}

void keep_certificate(X509* cert, Roots& roots) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) {
    return;
  }
  std::string key(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  if (!roots.seen.insert(std::move(key)).second) {
    return;
  }
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    return;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  roots.pem.append(data, static_cast<std::size_t>(size));
}

// Certificates that cannot be read are skipped: one bad entry must not cost the others.
void add_certificates(std::string_view text, Source source, Roots& roots) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  std::size_t at = 0;
  while (true) {
    const auto first = text.find(begin, at);
    if (first == std::string_view::npos) {
      break;
    }
    const auto last = text.find(end, first);
    if (last == std::string_view::npos) {
      break;
    }
    const auto block = text.substr(first, last + end.size() - first);
    at = last + end.size();
    BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
    if (!in) {
      continue;
    }
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    if (cert && (source == Source::environment || usable_now(cert.get()))) {
      keep_certificate(cert.get(), roots);
    }
  }
  ERR_clear_error();
}

void add_file(const std::filesystem::path& path, Source source, Roots& roots) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  add_certificates(text.str(), source, roots);
}

void add_folder(const std::filesystem::path& folder, Source source, Roots& roots) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    return;
  }
  for (const auto& entry : entries) {
    std::error_code kind_error;
    if (entry.is_regular_file(kind_error)) {
      add_file(entry.path(), source, roots);
    }
  }
}

} // namespace

tl::expected<std::string, std::string> load_trusted_roots() {
  Roots roots;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (file != nullptr || dirs != nullptr) {
    if (file != nullptr && *file != '\0') {
      add_file(file, Source::environment, roots);
    }
    if (dirs != nullptr) {
      std::string_view rest = dirs;
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto folder = rest.substr(0, colon);
        if (!folder.empty()) {
          add_folder(std::string(folder), Source::environment, roots);
        }
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    if (roots.seen.empty()) {
      return tl::unexpected(std::string("no certificate could be read from SSL_CERT_FILE or SSL_CERT_DIR"));
    }
    return std::move(roots.pem);
  }
  add_file(X509_get_default_cert_file(), Source::system, roots);
  if (roots.seen.empty()) {
    add_folder(X509_get_default_cert_dir(), Source::system, roots);
  }
  if (roots.seen.empty()) {
    return tl::unexpected("no usable certificate in " + std::string(X509_get_default_cert_file()) + " or " +
                          X509_get_default_cert_dir());
  }
  return std::move(roots.pem);
}

} // namespace velmorix::cli::platform
