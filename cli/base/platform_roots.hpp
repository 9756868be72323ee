// platform_roots: the certificates this computer trusts for TLS, as one PEM text for the HTTP client.
// Part of platform: it reads the system's certificate store and the environment.
#pragma once

#include <tl/expected.hpp>

#include <string>

namespace velmorix::cli::platform {

// Every usable certificate of the system's store (its bundle, else its folder), each once, as PEM.
// SSL_CERT_FILE and SSL_CERT_DIR (folders separated by ':'), when either is set, replace the system's store
// entirely, and their certificates are taken however their dates and purposes read. A certificate that cannot
// be read is skipped. Fails with a lower-case phrase when no certificate is left.
tl::expected<std::string, std::string> load_trusted_roots();

} // namespace velmorix::cli::platform
