// The HTTP tests' server bed: a test certificate authority with a server
// certificate and a wildcard one on a public suffix, made at run time by the
// openssl tool, and one nginx on 127.0.0.1 serving plain HTTP and two HTTPS
// ports from a private temporary directory. Started once per program on first
// use, stopped at exit (and killed with its parent should that die first).
//
//   auto& bed = HttpTest::bed();
//   client.get(bed.http_url("/small.txt"));
//   Orvane::HTTP::Tiny::Options o{.SSL_ca_file = bed.ca_file(), .resolve = bed.resolve()};
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/Child.hpp"

// Builds the network side of a test in stages: small helpers run a tool, pick ports and probe
// them; Pki turns openssl runs into key and certificate files; Bed writes an nginx configuration
// around those files and forks the server. The order inside Bed's constructor matters, because
// nginx reads the certificates and the port numbers when it starts. After that, tests only ask Bed
// for URLs, the authority's file and the name-to-address entries that go with them. FullListener
// stands apart and uses no server: it keeps a port whose connection attempts hang. Failures while
// setting up the certificates or the server surface as std::runtime_error.
extern char** environ;

namespace HttpTest {

// Runs a program to its end; its exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
    // The pointers refer into argv's own strings, so argv has to stay alive and unchanged until
    // the spawn. The array ends in a null pointer, as exec-style calls require.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // This call does no PATH search, so argv[0] has to be a path to the program. Its error comes
    // back as the return value, not through errno.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A program ended by a signal has no exit status and gives -1, so a caller that tests for 0
    // treats it as a failure too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With sin_port left at 0 the bind makes the kernel choose an unused port, and getsockname
    // then writes that choice back into the address, in network byte order.
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True once something listens on the port. The kernel completes the connection from the listen
// queue, so this works before the server has accepted anything, and on a TLS port no handshake
// takes place.
inline bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline void write_file(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a program started next reads the whole text. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// The test authority and the certificates it signs, in `dir`.
class Pki {
public:
    // The authority's key and certificate have to exist before issue() or issue_dated() can sign,
    // so they are made here. A failed openssl run throws, and no Pki object comes into being.
    explicit Pki(std::string dir) : dir_(std::move(dir)) {
        ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
              "-subj", "/CN=Orvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign", "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.crt"});
    }
    // name.key and name.crt, signed by the authority, for the DNS names given.
    void issue(const std::string& name, const std::string& cn, const std::vector<std::string>& dns) {
        std::string san = "subjectAltName=";
        // For the names a.test and b.test this gives "subjectAltName=DNS:a.test,DNS:b.test": the
        // comma goes before every name but the first.
        for (size_t i = 0; i < dns.size(); ++i) san += (i ? ",DNS:" : "DNS:") + dns[i];
        write_file(dir_ + "/" + name + ".ext", san + "\n");
        ossl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
              "/CN=" + cn, "-keyout", dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".csr"});
        // The names are passed in an extension file at signing time, because x509 -req does not by
        // default carry extensions over from a request. The serial file is created on first use
        // and read again by later calls, which keeps the serials apart.
        ossl({"x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA", dir_ + "/ca.crt", "-CAkey", dir_ + "/ca.key",
              "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/" + name + ".ext", "-out",
              dir_ + "/" + name + ".crt"});
    }
    // The same with fixed dates (YYYYMMDDHHMMSSZ), through the ca command.
    void issue_dated(const std::string& name, const std::string& cn, const std::string& start, const std::string& end) {
        const std::string d = dir_;
        // The ca command keeps a database and a serial file and expects both to exist. They are
        // rewritten on each call, so a call does not depend on what an earlier one recorded.
        write_file(d + "/index.txt", "");
        // The policy section names commonName alone, so a request whose subject is just "/CN=..."
        // is accepted. No subjectAltName is configured: the name stands only in the subject.
        write_file(d + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + d + "/index.txt\nnew_certs_dir = " + d +
                                      "\nserial = " + d + "/ca.serial\ndefault_md = sha256\npolicy = p\n"
                                      "unique_subject = no\n[p]\ncommonName = supplied\n");
        write_file(d + "/ca.serial", "1000\n");
        ossl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
              "/CN=" + cn, "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr"});
        ossl({"ca", "-batch", "-notext", "-config", d + "/ca.cnf", "-cert", d + "/ca.crt", "-keyfile", d + "/ca.key",
              "-in", d + "/" + name + ".csr", "-out", d + "/" + name + ".crt", "-startdate", start, "-enddate", end});
    }
    // A self-signed name.key and name.crt.
    void self_signed(const std::string& name, const std::string& cn) {
        ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
              "-subj", "/CN=" + cn, "-keyout", dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".crt"});
    }
    std::string ca_file() const { return dir_ + "/ca.crt"; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    void ossl(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        // After the insert, args[1] is the openssl subcommand, so a failed request reads "openssl
        // req failed". run() discards the tool's own output, which leaves this as the only
        // message.
        if (run(args) != 0) throw std::runtime_error("openssl " + args[1] + " failed");
    }
    std::string dir_;
};

// Owns the directory, the certificates and the server process together. The constructor returns
// only when all four ports accept connections, so a test can send its first request without
// waiting.
class Bed {
public:
    Bed() : dir_(tmp_.path()) {
        std::filesystem::create_directories(dir_ + "/html");
        std::filesystem::create_directories(dir_ + "/logs");
        write_file(dir_ + "/html/small.txt", "small file\n");
        pki_ = std::make_unique<Pki>(dir_);
        pki_->issue("server", "www.example.test", {"www.example.test"});
        pki_->issue("wild", "*.co.uk", {"*.co.uk"});
        pki_->issue("wildok", "*.example.co.uk", {"*.example.co.uk"});
        // The ports have to be known before write_conf() puts them into the listen lines and the
        // redirect to TLS.
        http_ = free_port();
        https_ = free_port();
        wild_ = free_port();
        wildok_ = free_port();
        write_conf();
        start();
    }
    ~Bed() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // Waits up to 500 times 10 ms, about five seconds, for the server to end. When the
            // loop reaps it, the next waitpid finds no such child and returns -1, not 0, so
            // SIGKILL is sent only to a server that is still running.
            for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    // A copy would hold the same pid_, and both destructors would signal and wait for the one
    // server.
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    int http_port() const { return http_; }
    std::string http_url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_) + path;
    }
    // The server certificate's name, reaching 127.0.0.1 through resolve().
    std::string https_url(const std::string& path) const {
        return "https://www.example.test:" + std::to_string(https_) + path;
    }
    std::string wildcard_url(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(wild_) + path;
    }
    std::string narrow_wildcard_url(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(wildok_) + path;
    }
    std::vector<std::string> resolve() const {
        return {"www.example.test:" + std::to_string(https_) + ":127.0.0.1",
                "shop.co.uk:" + std::to_string(wild_) + ":127.0.0.1",
                "shop.example.co.uk:" + std::to_string(wildok_) + ":127.0.0.1"};
    }
    std::string ca_file() const { return pki_->ca_file(); }
    const std::string& dir() const { return dir_; }

private:
    void write_conf() {
        const std::string d = dir_;
        // Answers with the method and three request headers, so a test can see what arrived, also
        // after a redirect. An absent header leaves its field empty: a GET with only X-Test: a
        // gives "GET|a||".
        const std::string echo =
            "location = /echo { return 200 \"$request_method|$http_x_test|$http_x_api_key|$http_authorization\"; }";
        std::string conf;
        // nginx uses the user directive only when started with super-user rights, so the line is
        // left out for an ordinary user.
        if (::geteuid() == 0) conf += "user root;\n";
        // With master_process off the server is one process, so the signals and waits on pid_
        // concern all of it. The temporary paths point into the private directory because the
        // built-in ones may not be writable for the user running the tests.
        conf += "worker_processes 1;\nmaster_process off;\nerror_log " + d + "/logs/error.log;\npid " + d +
                "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n default_type text/plain;\n"
                " client_body_temp_path " + d + "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " + d +
                "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n"
                " server {\n  listen 127.0.0.1:" + std::to_string(http_) + ";\n  root " + d + "/html;\n"
                "  location = /r1 { return 302 /r2; }\n"
                "  location = /r2 { return 302 /small.txt; }\n"
                "  location = /loop { return 302 /loop; }\n"
                "  location = /to-ftp { return 302 ftp://127.0.0.1/x; }\n"
                "  location = /see-other { return 303 /echo; }\n"
                "  location = /to-echo { return 302 /echo; }\n"
                "  location = /to-tls { return 302 https://www.example.test:" + std::to_string(https_) + "/echo; }\n"
                "  " + echo + "\n }\n";
        // Appends one TLS server block to conf. The calls have to come before the closing brace of
        // the http block is added below.
        auto tls = [&](int port, const std::string& name) {
            conf += " server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  ssl_certificate " + d + "/" +
                    name + ".crt;\n  ssl_certificate_key " + d + "/" + name + ".key;\n  root " + d + "/html;\n  " + echo + "\n }\n";
        };
        tls(https_, "server");
        tls(wild_, "wild");
        tls(wildok_, "wildok");
        conf += "}\n";
        write_file(d + "/nginx.conf", conf);
    }

    void start() {
        // "daemon off;" keeps nginx in the forked process. Otherwise it would fork into the
        // background, and pid_ would name a process that has already ended.
        std::vector<std::string> argv = {"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-g", "daemon off;"};
        // The argument array is built before the fork, since allocating memory in the child is not
        // async-signal-safe.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Child: only async-signal-safe calls until exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that dies after prctl. If it died before, the
            // child already has another parent, and this comparison with the pid taken before the
            // fork ends it.
            if (::getppid() != parent) _exit(127);
            // Standard error stays as inherited, so what nginx prints there before opening its log
            // is still visible.
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the parent, and the parent's wait loop reports the ended child.
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (port_answers(http_) && port_answers(https_) && port_answers(wild_) && port_answers(wildok_)) return;
            int status = 0;
            // A bad configuration or a taken port makes nginx exit early; checking here reports
            // that at once instead of after the 20 second limit. The child is reaped by this call,
            // so pid_ is reset and no longer names it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx ended at start; see " + dir_ + "/logs/error.log");
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Declared first because dir_ is initialised from tmp_.path(). Members are destroyed in
    // reverse order, so tmp_ also goes last, after the destructor body has stopped the server.
    OrvaneTest::TempDir tmp_;
    std::string dir_;
    std::unique_ptr<Pki> pki_;
    int http_ = 0, https_ = 0, wild_ = 0, wildok_ = 0;
    pid_t pid_ = -1;
};

inline Bed& bed() {
    // Initialisation is thread-safe, and if the constructor throws, the object counts as not
    // initialised and the next call tries again.
    static Bed b;
    return b;
}

// A listening socket on 127.0.0.1 with backlog 0 whose accept queue is
// full: a further connection attempt is never answered.
class FullListener {
public:
    FullListener() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 0);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Connect until one attempt stays pending: the queue is then full.
        for (int i = 0; i < 64; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // Kept open until the destructor, both the connections that fill the queue and the one
            // left pending.
            fillers_.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            // A completed connection becomes writable and poll returns 1; 0 after 300 ms means the
            // attempt got no answer. If the first attempt completes and the second stays pending,
            // the loop ends with two descriptors held.
            if (::poll(&p, 1, 300) == 0) return;
        }
        throw std::runtime_error("the accept queue did not fill");
    }
    ~FullListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listen_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    int port() const { return port_; }

private:
    int listen_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace HttpTest
