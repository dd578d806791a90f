// The WordPress tool endpoint's reply on any bytes: the CGI reply (standard
// output, a NUL byte, standard error; the first byte is the exit code) is
// parsed without failing, its header names are lower-case and it has a
// numeric status code; its JSON form reads back as the same form. Any text
// read as a stored reply gives a reply or nothing, and its JSON form reads
// back the same way.
#include <string>

#include "FuzzSupport.hpp"
#include "wptool/Fcgi.hpp"

namespace {

using Overdesk::Quillbox::FcgiResponse;

void round_trip(const FcgiResponse& r) {
    std::string json;
    if (!OrvaneFuzz::accepted([&] { json = r.to_json(); })) return;
    const auto back = FcgiResponse::from_json(json);
    OrvaneFuzz::require(back.has_value(), "the JSON form reads back");
    OrvaneFuzz::require(back->to_json() == json, "the JSON form reads back as the same form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    if (size == 0) return 0;
    const std::string_view rest = text_of(data + 1, size - 1);
    const size_t nul = rest.find('\0');
    FcgiResponse::Raw raw{.stdout_text = std::string(rest.substr(0, nul)),
                          .stderr_text = nul == std::string_view::npos ? "" : std::string(rest.substr(nul + 1)),
                          .exit = static_cast<long long>(data[0]) << 8,
                          .runtime = 0.25,
                          .uri = "/execute/x"};
    std::optional<FcgiResponse> parsed;
    require(accepted([&] { parsed.emplace(std::move(raw)); }), "a CGI reply parses");
    const Orvane::Json& headers = parsed->headers();
    require(headers.is_object() && headers.contains("status_code") && headers["status_code"].is_number_integer(),
            "a reply has its status code");
    for (const auto& [name, value] : headers.items())
        require(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos, "header names are lower-case");
    round_trip(*parsed);

    if (const auto stored = FcgiResponse::from_json(text_of(data, size))) round_trip(*stored);
    return 0;
}
