// FastCGI records: any byte stream read from a pipe gives whole records and
// then the end, or the project's own socket error, never a read past what
// the header said; and pairs built from the input come back whole from the
// parameters stream read record by record.
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "FuzzSupport.hpp"
#include "net/FastCGI.hpp"

namespace {

namespace FC = Orvane::Net::FastCGI;

// A pipe holding `bytes` with its write end closed (the input stays well
// below a pipe's capacity: fuzz/run caps its length).
Orvane::UniqueFd pipe_with(std::string_view bytes) {
    int fds[2];
    OrvaneFuzz::require(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
    Orvane::UniqueFd read_end(fds[0]);
    Orvane::UniqueFd write_end(fds[1]);
    (void)::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20);
    OrvaneFuzz::require(Orvane::write_all_fd(write_end.get(), bytes), "write to pipe");
    return read_end;
}

// name NUL value NUL ... taken from the input.
std::map<std::string, std::string> pairs_of(std::string_view text) {
    std::map<std::string, std::string> pairs;
    while (!text.empty()) {
        const auto name_end = text.find('\0');
        const std::string_view name = text.substr(0, name_end);
        text = name_end == std::string_view::npos ? std::string_view{} : text.substr(name_end + 1);
        const auto value_end = text.find('\0');
        pairs[std::string(name)] = std::string(text.substr(0, value_end));
        text =
            value_end == std::string_view::npos ? std::string_view{} : text.substr(value_end + 1);
    }
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    const std::string_view bytes = text_of(data, size);

    {
        const auto fd = pipe_with(bytes);
        std::size_t consumed = 0;
        (void)accepted([&] {
            while (const auto record = FC::IO::read_record(fd.get())) {
                require(record->content.size() <= FC::Fast::MAX_CONTENT_LEN,
                        "content fits a record");
                consumed += FC::Fast::HEADER_LEN + record->content.size();
                require(consumed <= bytes.size(), "no record is longer than the input");
                if (record->type == FC::Fast::END_REQUEST) {
                    (void)accepted([&] { (void)FC::Fast::parse_end_request(record->content); });
                }
            }
        });
    }

    const auto pairs = pairs_of(bytes);
    const std::string flat = FC::Fast::build_params(pairs);
    const std::string stream = FC::Fast::build_params_stream(1, pairs);
    const auto fd = pipe_with(stream);
    std::string read_back;
    bool ended = false;
    while (const auto record = FC::IO::read_record(fd.get())) {
        require(!ended, "nothing follows the empty record");
        require(record->type == FC::Fast::PARAMS && record->request_id == 1, "a parameters record");
        if (record->content.empty()) ended = true;
        read_back += record->content;
    }
    require(ended, "the stream ends with the empty record");
    require(read_back == flat, "the stream carries the pairs whole");
    return 0;
}
