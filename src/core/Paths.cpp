/*
 * Builds absolute paths by putting the current test root, empty outside tests, in front of a fixed
 * production directory. The prefix is read on each call, so a string built earlier keeps its old
 * root when a guard starts or ends.
 */
#include "core/Paths.hpp"

#include <array>

namespace Orvane::Paths {
namespace {

std::string& current_test_root() {
    static std::string dir;
    return dir;
}

constexpr std::string_view production_root(Root r) {
    switch (r) {
        case Root::Product: return "/usr/local/orvane";
        case Root::Var: return "/var/orvane";
        case Root::Logs: return "/usr/local/orvane/logs";
        case Root::Etc: return "/etc";
        case Root::Run: return "/run";
        case Root::Tmp: return "/tmp";
        case Root::Proc: return "/proc";
        case Root::Usr: return "/usr";
        case Root::Bin: return "/bin";
        case Root::Sbin: return "/sbin";
        case Root::Home: return "/home";
        case Root::Var_System: return "/var";
    }
    return "/nonexistent";
}

}  // namespace

std::string root(Root r) {
    const std::string& test = current_test_root();
    std::string out;
    // The longest production root, "/usr/local/orvane/logs", has 22 characters, so 24 spare bytes
    // hold it without regrowing.
    out.reserve(test.size() + 24);
    out += test;
    out += production_root(r);
    return out;
}

std::string under(Root r, std::string_view relative) {
    std::string out = root(r);
    out += '/';
    out += relative;
    return out;
}

const std::string& test_root() { return current_test_root(); }

ScopedTestRoot::ScopedTestRoot(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    // Saved before the overwrite, so that nested guards, destroyed in reverse order, each put back
    // the root they found.
    previous_ = current_test_root();
    current_test_root() = dir_;
}

ScopedTestRoot::~ScopedTestRoot() { current_test_root() = previous_; }

}  // namespace Orvane::Paths
