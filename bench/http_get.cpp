// 1000 sequential GETs of a small file from nginx on loopback: through
// Orvane::HTTP::Client, and through libcurl's easy interface used directly
// (one handle, kept connection), in the same run. Prints both times and
// their ratio.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/net/HttpTestSupport.hpp"
#include "net/HTTPClient.hpp"

namespace {

size_t sink(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

double plain_curl(const std::string& url, int count) {
    CURL* easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        body.clear();
        if (curl_easy_perform(easy) != CURLE_OK || body != "small file\n") std::fprintf(stderr, "curl GET failed\n");
    }
    const auto end = std::chrono::steady_clock::now();
    curl_easy_cleanup(easy);
    return std::chrono::duration<double>(end - start).count();
}

double ours(const std::string& url, int count) {
    Orvane::HTTP::Client http;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (http.get(url).content() != "small file\n") std::fprintf(stderr, "client GET failed\n");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The count of GETs may be given as a bare number; flags meant for the
    // benchmark library (bench/run-all passes them to every program) are
    // ignored.
    int count = 1000;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '\0' && std::strspn(argv[i], "0123456789") == std::strlen(argv[i])) count = std::atoi(argv[i]);
    if (count < 1) count = 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto& bed = HttpTest::bed();
    const std::string url = bed.http_url("/small.txt");
    ours(url, 50);  // warm both paths
    plain_curl(url, 50);
    double best_ours = 1e9, best_curl = 1e9;
    for (int round = 0; round < 3; ++round) {
        best_curl = std::min(best_curl, plain_curl(url, count));
        best_ours = std::min(best_ours, ours(url, count));
    }
    std::printf("%d GETs: client %.3f s (%.1f us each), libcurl easy %.3f s (%.1f us each), ratio %.3f\n", count,
                best_ours, best_ours * 1e6 / count, best_curl, best_curl * 1e6 / count, best_ours / best_curl);
    return 0;
}
