// The privileged call's answer on any bytes, as a daemon on the real socket
// sends them: the wrapper client never throws and gives a record, and the
// call gives its payload list or throws one of the system's own errors
// (the daemon's error class and message included), never a failure
// underneath.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzSupport.hpp"
#include "core/Paths.hpp"
#include "process/AdminBinCall.hpp"

namespace {

namespace C = Orvane::AdminBin::Call;

// Listens on the wrapper's socket below a test root and answers every
// connection with the current answer, after reading the request to its
// end (the client shuts its side down once it has sent it).
class Daemon {
public:
    Daemon() {
        const std::string path = Orvane::Wrap::OVWRAPD_SOCKET_PATH();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        listener_ = Orvane::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        OrvaneFuzz::require(listener_.get() >= 0, "socket");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        OrvaneFuzz::require(path.size() < sizeof addr.sun_path, "a short socket path");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        OrvaneFuzz::require(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
        OrvaneFuzz::require(::listen(listener_.get(), 4) == 0, "listen");
        std::thread([this] { serve(); }).detach();
    }

    void set_answer(std::string_view answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::string(answer);
    }

private:
    [[noreturn]] void serve() {
        for (;;) {
            Orvane::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            char buf[4096];
            while (::read(conn.get(), buf, sizeof buf) > 0) {
            }
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                answer = answer_;
            }
            (void)Orvane::write_all_fd(conn.get(), answer);
        }
    }

    Orvane::UniqueFd listener_;
    std::mutex mutex_;
    std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    static Daemon* daemon = [] {
        quiet_logs();
        static Orvane::Paths::ScopedTestRoot root(work_dir());
        return new Daemon();
    }();
    daemon->set_answer(text_of(data, size));

    Orvane::Json record;
    try {
        record = Orvane::Wrap::send_ovwrapd_request(
            {.namespace_ = "Orvane", .module = "quota", .function = "GET", .no_overror = true, .timeout = 10});
    } catch (...) {
        require(false, "the wrapper client does not throw");
    }
    require(record.is_object(), "the wrapper client gives a record");
    (void)Orvane::Wrap::failure_message(record);

    Orvane::Json payload;
    if (accepted([&] { payload = C::call("Orvane", "quota", "GET", Orvane::Json::array({"alice"}), {.timeout = 10}); }))
        require(payload.is_array(), "a payload is a list");
    return 0;
}
