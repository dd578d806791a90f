// FastCGI record throughput: encoding a request's parameters into records,
// and reading a response's records back from a socket. libfcgi only has the
// application (server) side, which decodes parameters and writes records; it
// cannot be driven for the same two operations of a client, so the baseline
// here is a plain memcpy of the same bytes, and the figures are bytes/s.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "BenchSupport.hpp"
#include "net/FastCGI.hpp"

namespace {

namespace F = Orvane::Net::FastCGI;

std::map<std::string, std::string> request_params() {
    std::map<std::string, std::string> p;
    for (int i = 0; i < 40; ++i) p["HTTP_X_HEADER_" + std::to_string(i)] = std::string(60, 'v');
    p["SCRIPT_FILENAME"] = "/home/user/public_html/index.php";
    p["QUERY_STRING"] = std::string(300, 'q');
    p["BIG"] = std::string(70000, 'b');  // more than one record
    return p;
}

void BM_Memcpy(benchmark::State& state) {
    const std::string src = F::Fast::build_params_stream(1, request_params());
    std::string dst(src.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_EncodeParams(benchmark::State& state) {
    const auto params = request_params();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = F::Fast::build_params_stream(1, params);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// A response of stdout records read back through a socket pair; the writer
// runs in a thread so the socket buffer never fills.
void BM_ReadRecords(benchmark::State& state) {
    const std::string stream = F::Fast::build_stream(6, 1, std::string(256 * 1024, 'o'));
    for (auto _ : state) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        std::thread writer([&] {
            size_t off = 0;
            while (off < stream.size()) {
                ssize_t n = ::write(sv[1], stream.data() + off, stream.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(sv[1]);
        });
        size_t got = 0;
        while (auto r = F::IO::read_record(sv[0])) got += r->content.size();
        writer.join();
        ::close(sv[0]);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_EncodeParams);
BENCHMARK(BM_ReadRecords);

}  // namespace

int main(int argc, char** argv) {
    // Each benchmark reports its own bytes per second against BM_Memcpy.
    return OrvaneBench::run(argc, argv, OrvaneBench::TimesReporter::Real, [](const OrvaneBench::TimesReporter&) {});
}
