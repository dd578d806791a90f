// The per-domain TLS store: one directory per domain below BASE_PATH with a
// combined file (private key, certificate, CA chain as PEM blocks) and a
// certificates file (certificates only). A domain listed in the
// pending-delete directory counts as having no TLS.
//
//   if (Orvane::Domain::TLS::has_tls("example.com"))
//       auto blocks = Orvane::Domain::TLS::get_tls("example.com");  // key, cert, CAs
#pragma once

#include <string>
#include <vector>

namespace Orvane::Domain::TLS {

inline constexpr const char* _ENTRY_TYPE = "domain";
inline constexpr const char* COMBINED_FILE = "combined";
inline constexpr const char* CERTIFICATES_FILE = "certificates";
// Inside BASE_PATH; its leading dot keeps it out of get_tls_domains.
inline constexpr const char* PENDING_DELETE_DIR = ".pending_delete";

std::string BASE_PATH();
// Its modification time stands for the whole store's.
inline std::string get_mtime_path() { return BASE_PATH(); }

// Entry names are checked first: empty is a programming error (with a
// trace); a name with "/" or NUL, beginning with ".", or made only of dots
// is refused with InvalidParameter.
std::string get_tls_path(const std::string& fqdn);
std::string get_certificates_path(const std::string& fqdn);

bool has_tls(const std::string& domain);
// The entries that are not pending deletion and do not begin with "."; empty
// when the store does not exist.
std::vector<std::string> get_tls_domains();
// The PEM blocks of the combined / certificates file in file order; empty
// when the file does not exist.
std::vector<std::string> get_tls(const std::string& domain);
std::vector<std::string> get_certificates(const std::string& domain);

}  // namespace Orvane::Domain::TLS
