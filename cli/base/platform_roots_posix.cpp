/*
 * Reads OpenSSL's default certificate file, and its default folder only when the file gave
 * nothing; the phrase naming both is returned either way.
 */
#include "cli/base/platform_roots_store.hpp"

namespace velmorix::cli::platform::roots {

const char k_folder_separator = ':';

std::string add_system_store(Roots& roots) {
  add_file(X509_get_default_cert_file(), Source::system, roots);
  if (roots.seen.empty()) {
    add_folder(X509_get_default_cert_dir(), Source::system, roots);
  }
  return "no usable certificate in " + std::string(X509_get_default_cert_file()) + " or " + X509_get_default_cert_dir();
}

} // namespace velmorix::cli::platform::roots
