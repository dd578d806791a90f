#include "net/NAT.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "files/LoadFile.hpp"
#include "files/Open.hpp"
#include "util/ValidateIP.hpp"

namespace Orvane::NAT {
namespace {

// The fields of a line split on runs of white space, leading ones ignored.
std::vector<std::string> fields_of(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

std::shared_ptr<Object>& shared() {
    static std::shared_ptr<Object> object;
    return object;
}

}  // namespace

Object::Object(std::optional<std::string> file) : ovnat_file_(file ? *file : ConfigFiles::nat_file()) { load_file(); }

void Object::reset() {
    file_read_ = false;
    nat_data_.clear();
    ovnat_data_.clear();
    dups_.clear();
    only_local_ip_.clear();
    accepted_.clear();
    ovnat_ordered_.reset();
    public_to_local_.reset();
}

bool Object::load_file() {
    reset();
    struct stat st {};
    UniqueFd fd = FileUtils::Open::open_regular(ovnat_file_, O_RDONLY, 0, &st);
    if (!fd) {
        // Missing or unreadable: no NAT.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return false;
        throw_exception("IO::FileOpenError", Json{{"path", ovnat_file_}, {"mode", "<"}, {"error", errno}});
    }
    if (st.st_size == 0) return false;
    nat_data_ = LoadFile::read_open(fd.get(), ovnat_file_);
    parse();
    file_read_ = true;
    return !ovnat_data_.empty();
}

void Object::parse() {
    namespace V = Orvane::Validate::IP::v4;
    for (const auto& line : Text::split(nat_data_, '\n')) {
        auto f = fields_of(line);
        if (f.empty()) continue;
        const std::string& local = f[0];
        if (!V::is_valid_ipv4(local) || (f.size() > 1 && !V::is_valid_ipv4(f[1]))) {
            Debug::log_warn(fmt::format("Ignoring the invalid line “{}” of the NAT file “{}”.", line, ovnat_file_));
            continue;
        }
        if (f.size() == 1) {
            only_local_ip_.push_back(local);
            accepted_.emplace_back(local, "");
            continue;
        }
        const std::string& pub = f[1];
        accepted_.emplace_back(local, pub);
        bool taken = std::any_of(ovnat_data_.begin(), ovnat_data_.end(), [&](const auto& kv) { return kv.second == pub; });
        if (taken)
            dups_[local] = pub;
        else
            ovnat_data_[local] = pub;
    }
}

std::string Object::get_public_ip(std::string_view ip) const {
    if (!ip.empty() && file_read_)
        if (auto it = ovnat_data_.find(std::string(ip)); it != ovnat_data_.end()) return it->second;
    return std::string(ip);
}

std::string Object::get_local_ip(std::string_view ip) const {
    if (ip.empty() || !file_read_) return std::string(ip);
    if (!public_to_local_) {
        public_to_local_.emplace();
        for (const auto& [local, pub] : ovnat_data_) (*public_to_local_)[pub] = local;
    }
    auto it = public_to_local_->find(std::string(ip));
    return it == public_to_local_->end() ? std::string(ip) : it->second;
}

std::string Object::get_public_ip_raw(std::string_view ip) const {
    if (!file_read_) return std::string(NO_NAT_MARKER);
    const std::string key(ip);
    if (auto it = ovnat_data_.find(key); it != ovnat_data_.end()) return it->second;
    if (auto it = dups_.find(key); it != dups_.end()) return it->second;
    if (std::find(only_local_ip_.begin(), only_local_ip_.end(), key) != only_local_ip_.end()) return "";
    return std::string(UNKNOWN_ADDRESS_MARKER);
}

std::vector<std::string> Object::get_all_public_ips() const {
    std::vector<std::string> out;
    for (const auto& [local, pub] : ovnat_data_) out.push_back(pub);
    std::sort(out.begin(), out.end());
    return out;
}

const std::vector<std::vector<Pair>>& Object::ordered_list() const {
    if (!ovnat_ordered_) {
        ovnat_ordered_.emplace();
        std::map<std::string, size_t> group_of;
        for (const auto& p : accepted_) {
            const std::string& key = p.second.empty() ? p.first : p.second;
            auto [it, fresh] = group_of.emplace(key, ovnat_ordered_->size());
            if (fresh) ovnat_ordered_->emplace_back();
            (*ovnat_ordered_)[it->second].push_back(p);
        }
    }
    return *ovnat_ordered_;
}

void set_ovnat(std::shared_ptr<Object> object) { shared() = std::move(object); }

Object& ovnat() {
    if (!shared()) shared() = std::make_shared<Object>();
    return *shared();
}

bool reload() { return ovnat().load_file(); }

}  // namespace Orvane::NAT
