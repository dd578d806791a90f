#include "net/DomainTLS.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "files/LoadFile.hpp"
#include "files/Read.hpp"
#include "net/PEM.hpp"

namespace Orvane::Domain::TLS {

namespace {

// An entry name becomes a path component: it must be exactly one name.
void check_entry(const std::string& name) {
    if (name.empty())
        throw_raw("Orvane::Exception", std::string("The ") + _ENTRY_TYPE + " entry name is empty (programming error).");
    const bool only_dots = std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; });
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name[0] == '.' || only_dots)
        throw_exception("InvalidParameter", Json{{"name", std::string(_ENTRY_TYPE) + " entry"}, {"value", name}});
}

bool pending_delete(const std::string& domain) {
    struct stat st {};
    return ::lstat((BASE_PATH() + "/" + PENDING_DELETE_DIR + "/" + domain).c_str(), &st) == 0;
}

std::vector<std::string> blocks_of(const std::string& path) {
    auto text = LoadFile::load_nofollow_if_exists(path);
    if (!text) return {};
    return PEM::split(*text);
}

}  // namespace

std::string BASE_PATH() { return ConfigFiles::domain_tls_dir(); }

std::string get_tls_path(const std::string& fqdn) {
    check_entry(fqdn);
    return BASE_PATH() + "/" + fqdn + "/" + COMBINED_FILE;
}

std::string get_certificates_path(const std::string& fqdn) {
    check_entry(fqdn);
    return BASE_PATH() + "/" + fqdn + "/" + CERTIFICATES_FILE;
}

bool has_tls(const std::string& domain) {
    const std::string path = get_tls_path(domain);
    if (pending_delete(domain)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> get_tls_domains() {
    std::vector<std::string> out;
    FileUtils::Read::for_each_directory_node_if_exists(BASE_PATH(), [&](const std::string& n) {
        if (!n.empty() && n[0] != '.' && !pending_delete(n)) out.push_back(n);
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> get_tls(const std::string& domain) { return blocks_of(get_tls_path(domain)); }
std::vector<std::string> get_certificates(const std::string& domain) {
    return blocks_of(get_certificates_path(domain));
}

}  // namespace Orvane::Domain::TLS
