/*
 * Walks the Windows "ROOT" store, drops certificates not allowed for server authentication there,
 * and parses the rest from DER for add_certificate. The phrase returned counts only when the roots
 * stay empty.
 */
#include "cli/base/platform_roots_store.hpp"
#include "cli/base/platform_windows.hpp"

#include <wincrypt.h>

#include <memory>
#include <vector>

namespace velmorix::cli::platform::roots {

namespace {

// The store may narrow a certificate's purposes beyond what the certificate itself says.
bool store_allows_server_authentication(PCCERT_CONTEXT context) {
  DWORD size = 0;
  // Without a buffer the call only reports the size needed.
  if (!CertGetEnhancedKeyUsage(context, 0, nullptr, &size)) {
    return false;
  }
  std::vector<std::uint8_t> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(context, 0, usage, &size)) {
    return false;
  }
  // An empty list means either no restriction or no purpose allowed. Only the last error tells
  // them apart, so no other system call may come between the query and this check.
  if (usage->cUsageIdentifier == 0) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND); // no list: good for every purpose
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) {
      return true;
    }
  }
  return false;
}

} // namespace

const char k_folder_separator = ';';

std::string add_system_store(Roots& roots) {
  // The current user's "ROOT" store, which shows the computer's roots too.
  const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return "the Windows certificate store \"ROOT\" could not be opened: " + windows::last_error().message();
  }
  // Each call frees the context passed in, so the loop body must not free it or keep it.
  for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr); context != nullptr;
       context = CertEnumCertificatesInStore(store, context)) {
    if (!store_allows_server_authentication(context)) {
      continue;
    }
    // d2i_X509 moves the pointer it is given, hence a copy.
    const unsigned char* der = context->pbCertEncoded;
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded)), X509_free);
    if (cert) {
      add_certificate(cert.get(), Source::system, roots);
    }
  }
  CertCloseStore(store, 0);
  return "no usable certificate in the Windows certificate store \"ROOT\"";
}

} // namespace velmorix::cli::platform::roots
