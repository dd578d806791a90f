#include "files/Fuser.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "files/Read.hpp"

namespace Orvane::Fuser {

namespace {

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string link_target(const std::string& link) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

std::vector<pid_t> running_processes() {
    std::vector<pid_t> pids;
    FileUtils::Read::for_each_directory_node(Paths::root(Paths::Root::Proc), [&](const std::string& name) {
        if (all_digits(name) && name.size() < 10) pids.push_back(static_cast<pid_t>(std::stol(name)));
    });
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<std::string> proc_has_open_files(pid_t pid, const std::vector<std::string>& paths) {
    ErrnoGuard keep;
    const std::set<std::string> wanted(paths.begin(), paths.end());
    std::set<std::string> found;
    const std::string fd_dir = Paths::under(Paths::Root::Proc, std::to_string(pid) + "/fd");
    try {
        FileUtils::Read::for_each_directory_node_if_exists(fd_dir, [&](const std::string& fd) {
            std::string target = link_target(fd_dir + "/" + fd);
            if (wanted.count(target)) found.insert(target);
        });
    } catch (const Exception&) {
        // A process that ended or that we may not inspect holds nothing we can see.
    }
    return {found.begin(), found.end()};
}

std::map<std::string, std::vector<pid_t>> check(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<pid_t>> holders;
    for (const std::string& p : paths) holders[p];
    for (pid_t pid : running_processes())
        for (const std::string& p : proc_has_open_files(pid, paths)) holders[p].push_back(pid);
    return holders;
}

}  // namespace Orvane::Fuser
