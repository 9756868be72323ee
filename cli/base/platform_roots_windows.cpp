/*
 * Fills the trusted roots from the Windows certificate stores. The "ROOT" and "Disallowed" stores
 * are each opened as one collection over several system locations, and the encodings in the second
 * become a set of refusals. Each remaining root that the store allows for server authentication is
 * parsed by OpenSSL and handed to add_certificate, which makes the final choice and collects the
 * PEM.
 */
#include "cli/base/platform_roots_windows.hpp"
#include "cli/base/platform_windows.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmorix::cli::platform::roots {

namespace {

// The store may narrow a certificate's purposes beyond what the certificate itself says.
bool store_allows_server_authentication(PCCERT_CONTEXT context) {
  DWORD size = 0;
  // Flags of 0 take in both the certificate's own extension and the property set on it in the
  // store. This first call only asks for the size.
  if (!CertGetEnhancedKeyUsage(context, 0, nullptr, &size)) {
    return false;
  }
  std::vector<std::uint8_t> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(context, 0, usage, &size)) {
    return false;
  }
  // An empty list has two meanings, told apart only by the last error, so no other call may come
  // between: CRYPT_E_NOT_FOUND means unrestricted, anything else means good for no purpose.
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

std::string encoded(PCCERT_CONTEXT context) {
  return std::string(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
}

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// One view of the stores of that name in every place the system reads them from: the user's, the machine's,
// and those that group policy and the enterprise fill. A place that is not there adds nothing.
Store all_stores(const wchar_t* name) {
  Store collection(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!collection) {
    return collection;
  }
  for (const DWORD place :
       {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY, CERT_SYSTEM_STORE_LOCAL_MACHINE,
        CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY, CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE}) {
    const Store store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    place | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name));
    if (store) {
      // The collection holds its own reference, so `store` may close at the end of this pass.
      CertAddStoreToCollection(collection.get(), store.get(), 0, 0);
    }
  }
  return collection;
}

} // namespace

void add_store(HCERTSTORE trusted, HCERTSTORE distrusted, Roots& roots) {
  std::set<std::string> refused;
  // Each call frees the context passed to it, so a loop that runs to the end leaves none to free;
  // leaving early would leak one.
  for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(distrusted, nullptr); context != nullptr;
       context = CertEnumCertificatesInStore(distrusted, context)) {
    refused.insert(encoded(context));
  }
  for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(trusted, nullptr); context != nullptr;
       context = CertEnumCertificatesInStore(trusted, context)) {
    if (!store_allows_server_authentication(context) || refused.count(encoded(context)) != 0) {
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
}

const char k_folder_separator = ';';

std::string add_system_store(Roots& roots) {
  const Store trusted = all_stores(L"ROOT");
  const Store distrusted = all_stores(L"Disallowed");
  if (!trusted || !distrusted) {
    return "the Windows certificate store \"ROOT\" could not be opened: " + windows::last_error().message();
  }
  add_store(trusted.get(), distrusted.get(), roots);
  // Returned after roots were added too; it counts only when none was kept.
  return "no usable certificate in the Windows certificate store \"ROOT\"";
}

} // namespace velmorix::cli::platform::roots
