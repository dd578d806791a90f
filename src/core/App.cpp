/*
 * Answers which of three applications the process is by looking the stored name up in one fixed
 * table. Setting a name folds an alias to its canonical form first; later questions search the
 * table again, so a write through the returned reference takes effect at once. The two strings are
 * process-wide statics without a lock.
 */
#include "core/App.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/Exception.hpp"

namespace Orvane::App {
namespace {

struct Application {
    const char* canonical;
    const char* short_name;
    const char* display_name;
    std::vector<const char*> names;  // the canonical name first
};

const std::array<Application, 3>& applications() {
    static const std::array<Application, 3> apps = {{
        {"orvane", "orvane", "Orvane", {"orvane", "orvaned"}},
        {"webmail", "webmail", "Webmail", {"webmail", "webmaild"}},
        {"overdesk", "overdesk", "Overdesk", {"overdesk", "overdeskd", "admin"}},
    }};
    return apps;
}

// The match is exact and case-sensitive: "admin" finds the third entry, "Admin" gives null.
const Application* find(std::string_view name) {
    for (const Application& app : applications())
        if (std::find(app.names.begin(), app.names.end(), name) != app.names.end()) return &app;
    return nullptr;
}

const Application& current() {
    const Application* app = find(appname());
    if (!app) throw_raw("Orvane::Exception", "The application name “" + appname() + "” is not known.");
    return *app;
}

// Compares addresses, which works because the table is a single static array; an unknown name
// gives null and equals no entry. The index is a table position, so reordering the table changes
// the answers.
bool is(size_t index) { return find(appname()) == &applications()[index]; }

}  // namespace

std::string& appname() {
    static std::string name;
    return name;
}
std::string& context() {
    static std::string c;
    return c;
}

bool is_orvane() { return is(0); }
bool is_webmail() { return is(1); }
bool is_overdesk() { return is(2); }

std::string get_normalized_name() { return current().short_name; }
std::string get_context_display_name() { return current().display_name; }

std::string get_canonical_appname(std::string_view value) {
    if (const Application* app = find(value)) return app->canonical;
    return std::string(value);
}

std::string set_appname(std::string_view value) {
    appname() = get_canonical_appname(value);
    return appname();
}

}  // namespace Orvane::App
