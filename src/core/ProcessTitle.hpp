// The process title: what `ps` shows (the argv area, /proc/<pid>/cmdline)
// and the kernel's short name (/proc/<pid>/comm, via prctl(PR_SET_NAME)).
//
//   int main(int argc, char** argv) { Orvane::ProcessTitle::init(argc, argv); ProcessTitle::set("vanterd"); }
//   { Orvane::ProcessTitle::ScopedSuffix s(" - locking"); ... }  // restored on scope exit
#pragma once

#include <string>
#include <string_view>

namespace Orvane::ProcessTitle {

// Remembers the argv area so that set() can rewrite it. Call first in main.
void init(int argc, char** argv);

// Sets the title (truncated to the argv area) and the kernel's short name.
void set(std::string_view title);

// The current title; before set(), the process's own command line name.
std::string get();

class ScopedSuffix {
public:
    explicit ScopedSuffix(std::string_view suffix);
    ~ScopedSuffix();
    ScopedSuffix(const ScopedSuffix&) = delete;
    ScopedSuffix& operator=(const ScopedSuffix&) = delete;

private:
    std::string previous_;
};

}  // namespace Orvane::ProcessTitle
