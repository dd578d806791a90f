// Running an outside program by absolute path with an argument vector,
// never through a shell: the queue's least form of the command runner.
#pragma once

#include <string>
#include <vector>

namespace Orvane::QueueRun {

struct Result {
    int status = -1;      // raw wait status; -1 when the program could not start
    std::string stdout_text;
    std::string stderr_text;
    std::string error;    // why it could not start
};

// Output goes where the caller's goes.
int run(const std::string& program, const std::vector<std::string>& args);
// Output captured. 
Result run_captured(const std::string& program, const std::vector<std::string>& args);

}  // namespace Orvane::QueueRun
