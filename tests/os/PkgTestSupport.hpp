// Fixtures of the package-tool tests: running the real tools, private
// package databases below a temporary root, tiny packages built at test
// time, and throwaway signing keys.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/Child.hpp"
#include "process/SafeRun.hpp"

namespace PkgTest {

namespace fs = std::filesystem;

struct Ran {
    int status = 0;
    std::string out;
};

// Runs a tool (absolute path first) with both streams captured together.
inline Ran run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    Orvane::SafeRun::Options o;
    o.program = argv.at(0);
    o.args.assign(argv.begin() + 1, argv.end());
    o.stderr = Orvane::SafeRun::Output::merge();
    o.keep_env = true;
    o.set_env = std::move(env);
    o.timeout = Orvane::SafeRun::Seconds(120);
    auto r = Orvane::SafeRun::Object::run(std::move(o));
    return {r.CHILD_ERROR(), r.stdout()};
}

inline Ran run_ok(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    std::string what;
    for (const auto& a : argv) what += a + " ";
    Ran r = run(std::move(argv), std::move(env));
    if (r.status != 0) throw std::runtime_error(what + "failed: " + r.out);
    return r;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// A private root whose process file system is the real one (the lock
// code asks it which processes hold a lock file).
inline void make_root(const std::string& root) {
    fs::create_directories(root);
    if (!fs::exists(root + "/proc")) fs::create_directory_symlink("/proc", root + "/proc");
    fs::create_directories(root + "/tmp");
    ::chmod((root + "/tmp").c_str(), 01777);
}

// The directories dpkg and apt need in a private root.
inline void make_debian_root(const std::string& root) {
    make_root(root);
    for (const char* d :
         {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers",
          "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "etc/apt/sources.list.d",
          "etc/apt/preferences.d", "etc/apt/apt.conf.d", "usr/share/doc"})
        fs::create_directories(root + "/" + d);
    for (const char* f : {"var/lib/dpkg/status", "var/lib/dpkg/available", "etc/apt/sources.list"})
        write_file(root + "/" + f, "");
}

struct DebSpec {
    std::string name, version, arch = "all";
    std::string control_extra;                     // more control lines, each ending in "\n"
    std::map<std::string, std::string> files;      // absolute path -> content
    std::map<std::string, std::string> links;      // absolute path -> link target
    std::map<std::string, std::string> hardlinks;  // absolute path -> existing file of `files`
};

// Builds name.deb in `dir` and returns its path.
inline std::string build_deb(const std::string& dir, const DebSpec& s) {
    const std::string tree = dir + "/tree-" + s.name;
    fs::create_directories(tree + "/DEBIAN");
    write_file(tree + "/DEBIAN/control",
               "Package: " + s.name + "\nVersion: " + s.version + "\nArchitecture: " + s.arch +
                   "\nMaintainer: Test <test@example.com>\nDescription: test package " + s.name +
                   "\n" + s.control_extra);
    for (const auto& [p, c] : s.files) {
        // A ".gz" file is given as its plain text and compressed here.
        if (p.size() > 3 && p.compare(p.size() - 3, 3, ".gz") == 0) {
            write_file(tree + p.substr(0, p.size() - 3), c);
            run_ok({"/usr/bin/gzip", "-n", "-f", tree + p.substr(0, p.size() - 3)});
        } else {
            write_file(tree + p, c, 0755);
        }
    }
    for (const auto& [p, t] : s.links) {
        fs::create_directories(fs::path(tree + p).parent_path());
        fs::create_symlink(t, tree + p);
    }
    for (const auto& [p, t] : s.hardlinks) fs::create_hard_link(tree + t, tree + p);
    const std::string out = dir + "/" + s.name + ".deb";
    run_ok({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, out});
    return out;
}

// A throwaway signing key in its own keyring.
struct SigningKey {
    std::string home;         // GNUPGHOME
    std::string fingerprint;  // full, upper case
    std::string armoured;     // path of the exported public key
};

inline SigningKey make_signing_key(const std::string& dir, const std::string& uid) {
    SigningKey k;
    k.home = dir + "/gnupg-" + std::to_string(std::hash<std::string>{}(uid) % 100000);
    fs::create_directories(k.home);
    ::chmod(k.home.c_str(), 0700);
    const std::map<std::string, std::string> env = {{"GNUPGHOME", k.home}};
    run_ok({"/usr/bin/gpg", "--batch", "--passphrase", "", "--quick-gen-key", uid, "ed25519",
            "sign", "never"},
           env);
    Ran list = run_ok({"/usr/bin/gpg", "--batch", "--with-colons", "--list-keys", uid}, env);
    auto at = list.out.find("\nfpr:");
    if (at == std::string::npos) throw std::runtime_error("no fingerprint: " + list.out);
    auto line_end = list.out.find('\n', at + 1);
    std::string line = list.out.substr(at + 1, line_end - at - 1);
    // fpr:::::::::<fingerprint>:
    auto last = line.find_last_of(':', line.size() - 2);
    k.fingerprint = line.substr(last + 1, line.size() - last - 2);
    k.armoured = k.home + ".asc";
    run_ok(
        {"/usr/bin/gpg", "--batch", "--armor", "--output", k.armoured, "--export", k.fingerprint},
        env);
    return k;
}

// Stops the agent gpg started for a key's keyring.
inline void stop_agent(const SigningKey& k) {
    if (!k.home.empty()) run({"/usr/bin/gpgconf", "--homedir", k.home, "--kill", "all"});
}

inline std::string slurp(const std::string& path) {
    return OrvaneTest::slurp(path);
}

}  // namespace PkgTest
