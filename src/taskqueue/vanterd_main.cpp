// vanterd: a root-only maintenance command that schedules one follow-up
// server task in the panel's task-queue scheduler and exits.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "core/Destruct.hpp"
#include "core/Exception.hpp"
#include "core/ProcessTitle.hpp"
#include "locale/Locale.hpp"
#include "taskqueue/Vanterd.hpp"

int main(int argc, char** argv) {
    // Nowhere to report to when this fails: standard error is closed.
    if (!Orvane::Vanterd::open_standard_descriptors()) return 1;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGFPE, SIG_IGN);
    Orvane::Destruct::mark_built_program();
    Orvane::ProcessTitle::init(argc, argv);
    // Messages (the refusal, every error's text) render in the server's or
    // the user's language; the handle is made only when one is shown.
    Orvane::Locale::install_as_provider();
    int status = 1;
    try {
        status = Orvane::Vanterd::run();
    } catch (const std::exception& e) {
        std::string text = Orvane::get_string(e) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    } catch (...) {
        std::fputs("vanterd: unknown error\n", stderr);
    }
    // Whatever is still alive now is destroyed in the final teardown.
    Orvane::Destruct::exit(status);
}
