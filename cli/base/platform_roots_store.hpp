// platform_roots_store: what the trusted roots share between the systems, and the one part each system gives:
// its own store. Included by the sources of platform_roots only.
#pragma once

#include <openssl/x509.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace velmorix::cli::platform::roots {

// Where a certificate came from: the system's store keeps only what is usable now; what the user named is
// taken however its dates and purposes read.
enum class Source { system, environment };

struct Roots {
  std::string pem;            // every kept certificate, PEM, once each
  std::set<std::string> seen; // DER of the kept ones, so a folder of hash links adds nothing twice
};

// Keeps `cert` once; from the system only when it is valid now and allowed for server authentication.
void add_certificate(X509* cert, Source source, Roots& roots);

// Every PEM certificate of the file, or of the folder's files; what cannot be read is skipped.
void add_file(const std::filesystem::path& path, Source source, Roots& roots);
void add_folder(const std::filesystem::path& folder, Source source, Roots& roots);

// What separates the folders of SSL_CERT_DIR: ':' on Linux, ';' on Windows, as in each system's lists of paths.
extern const char k_folder_separator;

// Adds the usable certificates of the system's store; when none is left, the phrase that says where it looked.
std::string add_system_store(Roots& roots);

} // namespace velmorix::cli::platform::roots
