#include "files/Read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "core/Exception.hpp"
#include "files/LoadFile.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::FileUtils {

void LineIterator::run() {
    std::string pending;
    size_t start = 0;
    while (LoadFile::ReadFast::read_fast(fd_, pending, 65536, pending.size()) > 0) {
        size_t nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            callback_(std::string_view(pending).substr(start, nl + 1 - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        start = 0;
    }
    if (!pending.empty()) callback_(pending);
}

void DirectoryIterator::run() {
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir_);
        if (!entry) {
            if (errno != 0) throw_exception("SystemCall", Json{{"name", "readdir"}, {"error", errno}});
            return;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        callback_(std::string(name));
    }
}

namespace Read {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool directory_nodes(const std::string& path, const DirectoryIterator::Callback& callback, bool if_exists) {
    // opendir opens close-on-exec.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) {
        if (if_exists && errno == ENOENT) return false;
        throw_exception("IO::DirectoryOpenError", Json{{"path", path}, {"error", errno}});
    }
    try {
        DirectoryIterator(dir.get(), callback).run();
    } catch (const Exception::SystemCall& e) {
        throw_exception("IO::DirectoryReadError", Json{{"path", path}, {"error", e.get("error")}});
    }
    if (::closedir(dir.release()) != 0) throw_exception("IO::FileCloseError", Json{{"path", path}, {"error", errno}});
    return true;
}

}  // namespace

bool for_each_line(const std::string& path, const LineIterator::Callback& callback) {
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!fd) throw_exception("IO::FileOpenError", Json{{"path", path}, {"mode", "<"}, {"error", errno}});
    try {
        LineIterator(fd.get(), callback).run();
    } catch (const Exception::SystemCall& e) {
        throw_exception("IO::FileReadError", Json{{"path", path}, {"error", e.get("error")}});
    }
    if (fd.close() != 0) throw_exception("IO::FileCloseError", Json{{"path", path}, {"error", errno}});
    return true;
}

bool for_each_directory_node(const std::string& path, const DirectoryIterator::Callback& callback) {
    return directory_nodes(path, callback, false);
}

bool for_each_directory_node_if_exists(const std::string& path, const DirectoryIterator::Callback& callback) {
    return directory_nodes(path, callback, true);
}

}  // namespace Read

}  // namespace Orvane::FileUtils
