// The read-only side of the panel's transactional files: a reader opens its
// file once, remembers which version it opened and parses it through a
// format of its own. What it holds is that one version, whole, whatever
// writers do to the path afterwards (they replace it by rename); whether
// the path has moved on since is a separate question (path_is_newer).
//
//   auto r = Orvane::Transaction::File::Read::JSON::open("/var/orvane/state.json");
//   const Json& state = r._get_data();          // null: missing or empty file
//   if (r.path_is_newer()) ...;                 // someone saved since
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "files/UniqueFd.hpp"
#include "files/lock/SafeFileLock.hpp"

namespace Orvane::Transaction::File {

class BaseReader {
public:
    virtual ~BaseReader() = default;
    BaseReader(BaseReader&&) noexcept = default;
    BaseReader& operator=(BaseReader&&) noexcept = default;
    BaseReader(const BaseReader&) = delete;
    BaseReader& operator=(const BaseReader&) = delete;

    // Opens and parses `path` into a reader of type R (a subclass). An empty
    // path throws MissingParameter. A missing path gives a reader whose data
    // are null. Open failures throw as Autodie::open does; a parse failure
    // throws Orvane::Exception naming the path and the parser's error.
    template <class R>
    static R open_as(const std::string& path, Json opts = Json::object()) {
        R reader(path, std::move(opts));
        reader.load_();
        return reader;
    }

    // The parsed data (parsed now if that has not happened yet).
    const Json& _get_data();
    bool did_init_data() const { return did_init_data_; }
    const std::string& path() const { return path_; }
    const Json& opts() const { return opts_; }

    // The version of the file as opened: its mtime in nanoseconds since the
    // epoch, nothing for a missing file.
    std::optional<long long> get_original_mtime() const;
    // The open handle while it is being parsed (-1 otherwise).
    int get_fh() const { return fh_.get(); }
    // The mtime of the open handle (nothing when none is open).
    std::optional<long long> get_mtime() const;
    // True when the path now names another version than the one opened:
    // another inode, size or nanosecond mtime, or it appeared or vanished.
    bool path_is_newer() const;

protected:
    BaseReader(std::string path, Json opts);
    // Parses the open handle get_fh(); the format's own work.
    virtual Json _init_data(const Json& opts);
    // The subclass's name, for the message of a missing _init_data.
    virtual std::string_view class_name() const { return "Orvane::Transaction::File::BaseReader"; }

private:
    void load_();
    void parse_();

    Json data_;
    bool did_init_data_ = false;
    UniqueFd fh_;
    std::optional<SafeFile::FileVersion> original_;  // nothing: the path did not exist
    std::string path_;
    Json opts_;
};

namespace Read {

// A reader of JSON files: an empty file gives null data, anything else is
// decoded whole with Orvane::JSON::Load (any value may stand at the top).
class JSON : public BaseReader {
public:
    static JSON open(const std::string& path, Json opts = Json::object()) {
        return BaseReader::open_as<JSON>(path, std::move(opts));
    }

protected:
    friend class BaseReader;
    JSON(std::string path, Json opts) : BaseReader(std::move(path), std::move(opts)) {}
    Json _init_data(const Json& opts) override;
    std::string_view class_name() const override { return "Orvane::Transaction::File::Read::JSON"; }
};

}  // namespace Read

}  // namespace Orvane::Transaction::File
