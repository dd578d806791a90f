#include "locale/Catalogue.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <cdb.h>

#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "files/Open.hpp"

namespace Orvane::LocaleCatalogue {

struct Catalogue::Impl {
    struct cdb db {};
    // What the file was when it was opened: a later open of the same path
    // reuses this catalogue only while the path still names that file.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    ~Impl() { cdb_free(&db); }
};

namespace {

constexpr unsigned kHeaderSize = 2048;

struct Registry {
    std::map<std::string, std::weak_ptr<const Catalogue>> open;
    size_t opens = 0;
};
Registry& registry() {
    static Registry r;
    return r;
}

bool same_file(const struct stat& st, dev_t dev, ino_t ino, off_t size, const struct timespec& mtime) {
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
           st.st_mtim.tv_nsec == mtime.tv_nsec;
}

// Every slot of the header must point at a hash table that lies wholly
// inside the file; the reader checks the records it walks, the header is
// ours to check.
bool header_is_sound(const unsigned char* mem, unsigned size) {
    for (unsigned slot = 0; slot < 256; ++slot) {
        unsigned pos = cdb_unpack(mem + slot * 8);
        unsigned len = cdb_unpack(mem + slot * 8 + 4);
        if (len == 0) continue;
        if (pos < kHeaderSize || pos > size || len > (size - pos) / 8) return false;
    }
    return true;
}

void warn_missing(const std::string& path, const std::string& why) {
    Debug::log_warn("The message catalogue “" + path + "” cannot be used (" + why +
                    "); it is treated as missing.");
}

}  // namespace

Catalogue::Catalogue(std::string path, std::unique_ptr<Impl> impl) : path_(std::move(path)), impl_(std::move(impl)) {}
Catalogue::~Catalogue() = default;

size_t Catalogue::opens_count() { return registry().opens; }

std::shared_ptr<const Catalogue> Catalogue::open(const std::string& path) {
    Registry& reg = registry();
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) warn_missing(path, std::strerror(errno));
        return nullptr;
    }
    if (auto it = reg.open.find(path); it != reg.open.end()) {
        if (auto held = it->second.lock()) {
            const Impl& i = *held->impl_;
            if (same_file(now, i.dev, i.ino, i.size, i.mtime)) return held;
        }
    }

    struct stat st {};
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW, 0, &st);
    if (!fd) {
        int err = errno;
        if (err == ENOENT) return nullptr;
        warn_missing(path, err == ELOOP ? "it is a symbolic link"
                           : err == EINVAL ? "it is not a regular file"
                                           : std::strerror(err));
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    // tinycdb maps the file with the size fstat gives, and checks every
    // record it reads against that size.
    if (cdb_init(&impl->db, fd.get()) != 0) {
        int err = errno;
        impl->db = {};
        warn_missing(path, err == EPROTO ? "it is truncated or not a catalogue" : std::strerror(err));
        return nullptr;
    }
    if (!header_is_sound(impl->db.cdb_mem, impl->db.cdb_fsize)) {
        warn_missing(path, "it is truncated or not a catalogue");
        return nullptr;
    }
    impl->dev = st.st_dev;
    impl->ino = st.st_ino;
    impl->size = st.st_size;
    impl->mtime = st.st_mtim;
    // The mapping stays valid without the descriptor.
    impl->db.cdb_fd = -1;
    ++reg.opens;
    auto cat = std::shared_ptr<const Catalogue>(new Catalogue(path, std::move(impl)));
    reg.open[path] = cat;
    return cat;
}

std::optional<std::string> Catalogue::lookup(std::string_view key) const {
    // cdb_find changes only the found-position fields of the reader; the
    // catalogue itself is never written.
    struct cdb* db = &impl_->db;
    int found = cdb_find(db, key.data(), static_cast<unsigned>(key.size()));
    if (found <= 0) return std::nullopt;
    const void* data = cdb_get(db, cdb_datalen(db), cdb_datapos(db));
    if (!data) return std::nullopt;
    return std::string(static_cast<const char*>(data), cdb_datalen(db));
}

bool Catalogue::is_auto() const {
    auto v = lookup("_AUTO");
    return v && Text::truthy(*v);
}

}  // namespace Orvane::LocaleCatalogue
