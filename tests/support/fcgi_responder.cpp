// A FastCGI responder built on the FastCGI development kit (libfcgi), so that
// the endpoint client's tests meet a peer we did not write.
//
//   fcgi_responder SOCKET
//
// Prints "ready" once it listens, then answers every request (connections
// kept open when the client asks) until it is killed:
//   .../missing   404 with a JSON body whose meta.message names the URI
//   .../fail      200, a line on standard error and application status 3
//   anything else 200 (201 for POST) with a JSON echo of the request: method,
//                 URI, query string, content length, user and body.
#include <fcgiapp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string param(FCGX_Request& req, const char* name) {
    const char* v = FCGX_GetParam(name, req.envp);
    return v ? v : "";
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void answer(FCGX_Request& req) {
    const std::string method = param(req, "REQUEST_METHOD");
    const std::string uri = param(req, "REQUEST_URI");
    std::string body;
    char buf[4096];
    int n;
    while ((n = FCGX_GetStr(buf, sizeof buf, req.in)) > 0) body.append(buf, static_cast<std::size_t>(n));

    std::string out;
    if (ends_with(uri, "/missing")) {
        out = "Status: 404 Not Found\r\nContent-Type: application/json\r\n\r\n" +
              nlohmann::json{{"meta", {{"message", "No route for " + uri}}}}.dump();
    } else if (ends_with(uri, "/fail")) {
        FCGX_PutS("it broke\n", req.err);
        FCGX_SetExitStatus(3, req.out);
        out = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\npartial";
    } else {
        nlohmann::json echo = {{"method", method},
                               {"uri", uri},
                               {"query", param(req, "QUERY_STRING")},
                               {"length", param(req, "CONTENT_LENGTH")},
                               {"user", param(req, "REMOTE_USER")},
                               {"body", body}};
        out = std::string("Status: ") + (method == "POST" ? "201 Created" : "200 OK") +
              "\r\nContent-Type: application/json\r\n\r\n" + echo.dump();
    }
    FCGX_PutStr(out.data(), static_cast<int>(out.size()), req.out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fcgi_responder SOCKET\n");
        return 2;
    }
    if (FCGX_Init() != 0) return 1;
    const int sock = FCGX_OpenSocket(argv[1], 16);
    if (sock < 0) {
        std::fprintf(stderr, "fcgi_responder: cannot listen on %s\n", argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    FCGX_Request req;
    FCGX_InitRequest(&req, sock, 0);
    while (FCGX_Accept_r(&req) >= 0) {
        answer(req);
        FCGX_Finish_r(&req);
    }
    return 0;
}
