// A child for the process tests: reports what it was given.
//   child_probe fds      -> the open descriptor numbers, blank-separated
//   child_probe ids      -> the Uid:, Gid: and Groups: lines of /proc/self/status
//   child_probe shadow   -> the errno name of opening /etc/shadow ("OK" when it opened)
//   child_probe setuid0  -> "FAILED" when setuid(0) fails, "SUCCEEDED" otherwise
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fds") {
        DIR* d = opendir("/proc/self/fd");
        if (!d) return 2;
        std::string out;
        while (auto* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (std::atoi(e->d_name) == dirfd(d)) continue;
            out += (out.empty() ? "" : " ") + std::string(e->d_name);
        }
        closedir(d);
        std::cout << out << "\n";
        return 0;
    }
    if (mode == "ids") {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
                std::cout << line << "\n";
        return 0;
    }
    if (mode == "shadow") {
        int fd = open("/etc/shadow", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::cout << "OK\n";
            return 0;
        }
        std::cout << strerrorname_np(errno) << "\n";
        return 0;
    }
    if (mode == "setuid0") {
        std::cout << (setuid(0) == 0 ? "SUCCEEDED" : "FAILED") << "\n";
        return 0;
    }
    return 2;
}
