// A stand-in for the PHP interpreter running the WordPress command-line
// tool. It finds its script among its arguments: the first argument A for
// which "A.fake.json" exists. That file (written by the test) says where to
// record each run and what to answer:
//
//   {"log": "/tmp/x/calls.jsonl",
//    "answers": [{"match": ["theme", "install"], "stdout": "Success: ok\n", "exit": 0, "once": true},
//                {"match": [], "stdout": "", "stderr": "Error: no\n", "exit": 1}]}
//
// Every run appends one JSON line to the log: the tool's arguments (those
// after the script), the whole argv, the working directory, the real and
// effective uid and gid, the environment and standard input. The first
// answer whose words all appear among the tool's arguments is printed; an
// answer marked "once" is used a single time (the uses are kept in
// "<log>.used"). Without a match the run prints nothing and exits 0.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
    using nlohmann::json;
    std::vector<std::string> args(argv, argv + argc);
    std::size_t script = 0;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (exists(args[i] + ".fake.json")) {
            script = i;
            break;
        }
    if (script == 0) {
        std::cerr << "fake_php: no script with a .fake.json beside it\n";
        return 2;
    }
    json control = json::parse(slurp(args[script] + ".fake.json"));
    std::vector<std::string> tool(args.begin() + static_cast<long>(script) + 1, args.end());

    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    json env = json::object();
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    json record = {{"tool", tool},   {"argv", args},          {"cwd", cwd},
                   {"uid", ::getuid()}, {"euid", ::geteuid()}, {"gid", ::getgid()},
                   {"egid", ::getegid()}, {"env", env},        {"stdin", input}};

    const std::string log = control.value("log", "");
    // Runs may overlap: the log and the list of used answers are written
    // under one lock.
    int lock = ::open((log + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!log.empty()) {
        std::ofstream out(log, std::ios::app);
        out << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }
    std::set<std::size_t> used;
    {
        std::istringstream in(slurp(log + ".used"));
        for (std::size_t n; in >> n;) used.insert(n);
    }
    const json answers = control.value("answers", json::array());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const json& a = answers[i];
        if (a.value("once", false) && used.count(i)) continue;
        bool all = true;
        for (const auto& w : a.value("match", json::array()))
            if (std::find(tool.begin(), tool.end(), w.get<std::string>()) == tool.end()) all = false;
        if (!all) continue;
        if (a.value("once", false)) std::ofstream(log + ".used", std::ios::app) << i << "\n";
        if (lock >= 0) ::close(lock);
        std::string o = a.value("stdout", ""), e = a.value("stderr", "");
        std::fwrite(o.data(), 1, o.size(), stdout);
        std::fwrite(e.data(), 1, e.size(), stderr);
        return a.value("exit", 0);
    }
    if (lock >= 0) ::close(lock);
    return 0;
}
