/*
 * Turns a file on disk into parsed Json and remembers which version that Json came from. load_
 * takes the version from the open handle, not from the path, then has parse_ call the subclass's
 * _init_data on the same handle before closing it. did_init_data_ keeps _get_data from parsing a
 * second time.
 */
#include "files/store/TransactionReader.hpp"

#include <sys/stat.h>

#include "core/Exception.hpp"
#include "files/Autodie.hpp"
#include "files/LoadFile.hpp"
#include "files/codec/JSON.hpp"

namespace Orvane::Transaction::File {

BaseReader::BaseReader(std::string path, Json opts) : path_(std::move(path)), opts_(std::move(opts)) {
    if (path_.empty()) throw_exception("MissingParameter", Json{{"name", "path"}});
}

// One open, one status, one read: the version recorded is the version
// parsed, even when a writer renames a new file over the path meanwhile.
void BaseReader::load_() {
    if (!Autodie::exists(path_)) {
        data_ = nullptr;
        // A missing path counts as parsed: _get_data then returns null without looking at the path
        // again, even if a file appears later.
        did_init_data_ = true;
        return;
    }
    fh_ = Autodie::open("<", path_);
    original_ = SafeFile::FileVersion::of(Autodie::stat(fh_.get()));
    parse_();
    Autodie::close(fh_, path_);
}

void BaseReader::parse_() {
    try {
        data_ = _init_data(opts_);
    } catch (const std::exception& e) {
        throw_raw("Orvane::Exception", "The system failed to parse “" + path_ + "”: " + get_string(e),
                  Json{{"path", path_}});
    }
    did_init_data_ = true;
}

const Json& BaseReader::_get_data() {
    if (!did_init_data_) {
        if (!fh_) load_();
        else parse_();
    }
    return data_;
}

Json BaseReader::_init_data(const Json&) {
    throw_raw("Orvane::Exception", std::string(class_name()) + " does not know how to parse a file (_init_data).");
}

std::optional<long long> BaseReader::get_original_mtime() const {
    if (!original_) return std::nullopt;
    return original_->mtime_ns;
}

std::optional<long long> BaseReader::get_mtime() const {
    if (!fh_) return std::nullopt;
    return SafeFile::FileVersion::of(Autodie::stat(fh_.get())).mtime_ns;
}

bool BaseReader::path_is_newer() const {
    struct stat st {};
    // Any stat failure counts as a missing path, so the answer is true only if a file had been
    // opened; missing then and missing now gives false.
    if (::stat(path_.c_str(), &st) != 0) return original_.has_value();
    return !original_ || !SafeFile::FileVersion::of(st).same_contents_as(*original_);
}

namespace Read {

Json JSON::_init_data(const Json&) {
    std::string text = LoadFile::read_open(get_fh(), path(), 0);
    if (text.empty()) return nullptr;
    return Orvane::JSON::Load(text, path());
}

}  // namespace Read

}  // namespace Orvane::Transaction::File
