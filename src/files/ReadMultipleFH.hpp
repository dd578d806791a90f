// Reading several descriptors at once until all reach end of file or a
// time-out ends the reading: the output pipes of a child process, read
// without either filling up and stalling the child.
//
//   std::string out;
//   Orvane::ReadMultipleFH reader({.filehandles = {{.fd = out_pipe, .buffer = &out},
//                                                  {.fd = err_pipe, .out = &line_logger}},
//                                  .timeout = 60, .read_timeout = 10});
//   if (!reader.did_finish()) kill_child(reader.timed_out());
#pragma once

#include <map>
#include <string>
#include <vector>

#include "files/IO.hpp"

namespace Orvane {

class ReadMultipleFH {
public:
    // One descriptor to read, and where its data go: into `buffer` when
    // given, passed on to `out_fd` or `out` (and not kept) when one of
    // those is given, else into a buffer of the reader's own.
    struct Handle {
        int fd = -1;
        std::string* buffer = nullptr;
        int out_fd = -1;
        IO::Writer* out = nullptr;
    };

    struct Options {
        std::vector<Handle> filehandles;
        // Seconds for the whole reading; 0 for no limit.
        double timeout = 600;
        // Longest silence, in seconds, of all the handles together; 0 for
        // no limit. Also bounds each wait to write to a forwarding target.
        double read_timeout = 0;
    };

    inline static constexpr size_t READ_SIZE = 131072;

    // Does all the reading. Every handle is set non-blocking. A negative
    // descriptor or a handle with more than one target: InvalidParameter.
    // A read error: IO::FileReadError {handle, error}; a wait error
    // SystemCall {name "poll", error}; forwarding errors as
    // IO::Flush::write_all.
    explicit ReadMultipleFH(Options options);

    // The text collected for `fd` (empty for a forwarded one). An fd that
    // was not read here: InvalidParameter.
    std::string& get_buffer(int fd);
    // True when every handle reached end of file.
    bool did_finish() const { return finished_; }
    // The seconds of the time-out that ended the reading, else 0.
    double timed_out() const { return timed_out_; }

private:
    struct Source {
        Handle handle;
        std::string* data;
        bool open = true;
    };

    void run(double timeout, double read_timeout);
    void read_ready(Source& source);
    void forward(Source& source, double read_timeout);

    std::vector<Source> sources_;
    std::map<int, std::string> own_;
    bool finished_ = false;
    double timed_out_ = 0;
};

}  // namespace Orvane
