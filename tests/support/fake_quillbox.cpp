// A stand-in for the WordPress management tool's command line, for the
// client tests. It is installed as a copy at the tool's path; its files live
// beside that copy (found through /proc/self/exe, so they follow it):
//
//   <exe>.answers.json   a JSON array, one answer per run, used in order:
//                        {"stdout": text, "stderr": text, "exit": n}
//                        ("json": value prints the value as JSON instead)
//   <exe>.record.jsonl   one JSON line per run, appended under a lock:
//                        {"argv": [...], "cwd", "uid", "euid", "gid", "egid",
//                         "groups": [...], "env": {...}}
//
// A run beyond the last answer writes an error and exits with 99, so that a
// call the test did not expect fails loudly.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

void write_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = self_path();
    Json answers;
    try {
        std::ifstream in(self + ".answers.json");
        answers = Json::parse(in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_quillbox: no answers: %s\n", e.what());
        return 98;
    }

    Json record = Json::object();
    record["argv"] = Json::array();
    for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
    char cwd[PATH_MAX];
    record["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    record["uid"] = ::getuid();
    record["euid"] = ::geteuid();
    record["gid"] = ::getgid();
    record["egid"] = ::getegid();
    gid_t groups[256];
    int ngroups = ::getgroups(256, groups);
    record["groups"] = Json::array();
    for (int i = 0; i < ngroups; ++i) record["groups"].push_back(groups[i]);
    record["env"] = Json::object();
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        record["env"][kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }

    // The run's number is the count of runs recorded before it.
    int fd = ::open((self + ".record.jsonl").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::fprintf(stderr, "fake_quillbox: cannot record: %s\n", std::strerror(errno));
        return 98;
    }
    size_t index = 0;
    {
        std::ifstream before(self + ".record.jsonl");
        for (std::string line; std::getline(before, line);) ++index;
    }
    write_all(fd, record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    ::flock(fd, LOCK_UN);
    ::close(fd);

    if (!answers.is_array() || index >= answers.size()) {
        std::fprintf(stderr, "fake_quillbox: no answer for run %zu\n", index + 1);
        return 99;
    }
    const Json& answer = answers[index];
    std::string out = answer.contains("json") ? answer["json"].dump() : answer.value("stdout", std::string());
    write_all(1, out);
    write_all(2, answer.value("stderr", std::string()));
    return answer.value("exit", 0);
}
