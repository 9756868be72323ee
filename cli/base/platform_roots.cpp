/*
 * Gathers trusted certificates from the sources the user named in the environment, or else from
 * the system's store. Files and folders both lead to a scan that cuts PEM blocks out of the text,
 * and what parses goes to add_certificate, where filtering, the duplicate check and the PEM output
 * happen. One Roots is filled along the way, and whether its `seen` set is empty decides between
 * success and error.
 */
#include "cli/base/platform_roots.hpp"
#include "cli/base/platform.hpp"
#include "cli/base/platform_roots_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

namespace velmorix::cli::platform {

namespace roots {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

bool usable_now(X509* cert) {
  // A date that cannot be read compares as 0, so the strict signs refuse it. The last argument
  // asks about use as an authority; OpenSSL gives doubtful cases a number above 1, such as 3 for a
  // self-signed version 1 root, and these are refused too.
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0 &&
         X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 1) == 1;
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
    // Set before parsing, so a block that fails is passed over and the loop still moves on.
    at = last + end.size();
    BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
    if (!in) {
      continue;
    }
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    if (cert) {
      add_certificate(cert.get(), source, roots);
    }
  }
  // Failed parses leave entries in the thread's OpenSSL error queue, which a later call's error
  // check could take for its own.
  ERR_clear_error();
}

} // namespace

void add_certificate(X509* cert, Source source, Roots& roots) {
  if (source == Source::system && !usable_now(cert)) {
    return;
  }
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
  // `data` points into the BIO's own memory, so it must be copied before `out` is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  roots.pem.append(data, static_cast<std::size_t>(size));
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
    // This follows links, so a hash link to a file counts; subfolders are not entered.
    if (entry.is_regular_file(kind_error)) {
      add_file(entry.path(), source, roots);
    }
  }
}

} // namespace roots

tl::expected<std::string, std::string> load_trusted_roots() {
  using namespace roots;
  Roots found;
  const auto file = environment("SSL_CERT_FILE");
  const auto dirs = environment("SSL_CERT_DIR");
  // A variable that is set but empty still selects this branch, so the system's store stays
  // unused.
  if (file || dirs) {
    if (file && !file->empty()) {
      add_file(path_from_text(*file), Source::environment, found);
    }
    if (dirs) {
      std::string_view rest = *dirs;
      while (!rest.empty()) {
        const auto separator = rest.find(k_folder_separator);
        const auto folder = rest.substr(0, separator);
        if (!folder.empty()) {
          add_folder(path_from_text(folder), Source::environment, found);
        }
        // With ':' as separator, "a::b" gives "a", an empty name that is skipped, then "b".
        rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
      }
    }
    if (found.seen.empty()) {
      return tl::unexpected(std::string("no certificate could be read from SSL_CERT_FILE or SSL_CERT_DIR"));
    }
    return std::move(found.pem);
  }
  std::string none = add_system_store(found);
  if (found.seen.empty()) {
    return tl::unexpected(std::move(none));
  }
  return std::move(found.pem);
}

} // namespace velmorix::cli::platform
