// A compiled message catalogue: a constant database (CDB) of phrase to
// translation, opened read-only, mapped, and shared by every handle of the
// process that asks for the same file (one open per file per process).
//
//   auto cat = Orvane::LocaleCatalogue::Catalogue::open(path);   // nullptr: treat as missing
//   if (cat) if (auto t = cat->lookup("Hello")) ...
//
// Reserved keys: "__VERSION" (the catalogue's version), "_AUTO" (a true value:
// a phrase missing everywhere is its own translation) and "__ENCODING".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Orvane::LocaleCatalogue {

class Catalogue {
public:
    // The shared catalogue at `path`, opened on first request. A file that
    // does not exist gives nullptr quietly; one that cannot be opened, is not
    // a regular file (a link, a FIFO, a directory) or is not a valid CDB (a
    // truncated or garbage file) gives nullptr with a warning naming the path
    // and the reason.
    static std::shared_ptr<const Catalogue> open(const std::string& path);

    ~Catalogue();
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // The value stored for `key`, nullopt when absent.
    std::optional<std::string> lookup(std::string_view key) const;
    bool is_auto() const;
    std::optional<std::string> version() const { return lookup("__VERSION"); }
    std::optional<std::string> encoding() const { return lookup("__ENCODING"); }
    const std::string& path() const { return path_; }

    // How many catalogue files this process has opened (tests).
    static size_t opens_count();

private:
    struct Impl;
    Catalogue(std::string path, std::unique_ptr<Impl> impl);
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Orvane::LocaleCatalogue
