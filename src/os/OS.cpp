// The operating-system profile.
//
// Contents:
//   1. Dispatch of a property through the class tree
//   2. Profile classes by name and the process's instance
//   3. Typed questions
//   4. Caches
//   5. Other questions, All and Cloudlinux
#include "os/OS.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "config/ConfigFiles.hpp"
#include "config/ServerType.hpp"
#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "os/ProfileTable.hpp"

namespace Orvane::OS {

// ---------------------------------------------------------------------------
// 1. Dispatch of a property through the class tree
// ---------------------------------------------------------------------------

const std::string& Profile::class_name() const { return class_->name; }

Json Profile::get(std::string_view property) const { return get_from(*class_, property); }

Json Profile::get_from(const Table::ProfileClass& cls, std::string_view property) const {
    if (!Table::is_property(property))
        throw_raw("Orvane::Exception", "Orvane::OS has no method “" + std::string(property) + "”.");
    auto found = Table::resolve(cls, property);
    if (!found)
        throw_raw("Orvane::Exception",
                  "The class “" + class_->name + "” does not provide the method “" + std::string(property) + "”.");
    switch (found->cell->kind) {
        case Table::CellKind::Abstract:
            // A raw base exception carries the stack trace of the caller.
            throw_raw("Orvane::Exception", "The method “" + std::string(property) + "” is abstract in “" +
                                               found->owner->name + "”: the class “" + class_->name +
                                               "” must supply it.");
        case Table::CellKind::Computed: return found->cell->compute(*this, *found->owner);
        case Table::CellKind::Value:
        case Table::CellKind::Pattern: break;
    }
    return found->cell->value;
}

bool Profile::can(std::string_view property) const {
    if (!Table::is_property(property)) return false;
    auto found = Table::resolve(*class_, property);
    return found && found->cell->kind != Table::CellKind::Abstract;
}

// ---------------------------------------------------------------------------
// 2. Profile classes by name and the process's instance
// ---------------------------------------------------------------------------
namespace {

constexpr std::string_view kPrefix = "Orvane::OS::";
constexpr std::string_view kLinuxClass = "Orvane::OS::Linux";
constexpr std::string_view kAllComponent = "Orvane::OS::All";

std::string ucfirst(std::string_view s) {
    std::string out(s);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// The profile classes (and the all-profiles component) are compiled-in
// components: registered by name on first use.
void register_components() {
    static const bool done = [] {
        auto nothing = [](const std::vector<std::string>&) {};
        for (const Table::ProfileClass* c : Table::classes()) LoadModule::register_module(c->name, nothing);
        LoadModule::register_module(std::string(kAllComponent), nothing);
        LoadModule::register_module("Orvane::OS::Cloudlinux", nothing);
        return true;
    }();
    (void)done;
}

// The class for a distribution and major: the one of that name when it is
// compiled in (through the all-profiles component when that is loaded, else
// by loading the class's own component), else Orvane::OS::Linux.
const Table::ProfileClass& class_for(const Info& info) {
    register_components();
    std::string name = std::string(kPrefix) + ucfirst(info.distro) + info.major_version;
    const Table::ProfileClass* cls = Table::find_class(name);
    if (cls && !LoadModule::module_is_loaded(kAllComponent)) {
        try {
            LoadModule::load_module(name);
        } catch (const std::exception&) {
            cls = nullptr;
        }
    }
    return cls ? *cls : *Table::find_class(kLinuxClass);
}

Info detect() { return SysBootstrap::get_os_info(SysBootstrap::CONFIRMATION); }

std::unique_ptr<Profile>& slot() {
    static std::unique_ptr<Profile> p;
    return p;
}

}  // namespace

const Profile& instance() {
    if (!slot()) {
        Info info = detect();
        slot() = std::make_unique<Profile>(info, class_for(info));
    }
    return *slot();
}

Profile new_instance(const Info& given) {
    Info info = given.build.empty() ? detect() : given;
    const Table::ProfileClass& cls = class_for(info);
    if (info.os.empty()) info.os = std::string(SysBootstrap::LINUX);
    return Profile(std::move(info), cls);
}

std::string os() { return instance().info().os; }
std::string distro() { return instance().info().distro; }
std::string major_version() { return instance().info().major_version; }
std::string minor_version() { return instance().info().minor_version; }
std::string build() { return instance().info().build; }

// ---------------------------------------------------------------------------
// 3. Typed questions
// ---------------------------------------------------------------------------

std::vector<std::string> supported_methods() {
    std::vector<std::string> out;
    for (std::string_view n : Table::property_names()) out.emplace_back(n);
    return out;
}

bool is_supported_method(std::string_view name) { return Table::is_property(name); }

Json get(std::string_view property) { return instance().get(property); }
bool can(std::string_view property) { return instance().can(property); }
bool flag(std::string_view property) { return Text::truthy(get(property)); }

std::optional<std::string> text(std::string_view property) {
    Json v = get(property);
    if (v.is_null()) return std::nullopt;
    return v.is_string() ? v.get<std::string>() : Text::to_text(v);
}

namespace {
Json list_value(std::string_view property) {
    Json v = get(property);
    if (!v.is_array())
        throw_raw("Orvane::Exception", "The Orvane::OS property “" + std::string(property) + "” is not a list.");
    return v;
}
}  // namespace

std::vector<std::string> list(std::string_view property) {
    std::vector<std::string> out;
    for (const Json& item : list_value(property)) out.push_back(item.is_string() ? item.get<std::string>() : Text::to_text(item));
    return out;
}

bool list_contains_value(std::string_view key, const std::optional<std::string>& value) {
    for (const Json& item : list_value(key)) {
        if (!value) {
            if (item.is_null()) return true;
        } else if (!item.is_null() && (item.is_string() ? item.get<std::string>() : Text::to_text(item)) == *value) {
            return true;
        }
    }
    return false;
}

std::string package_manager() { return text("package_manager").value_or(""); }
std::string package_manager_module() { return text("package_manager_module").value_or(""); }
bool retry_rpm_cmd_no_tty_hack() { return flag("retry_rpm_cmd_no_tty_hack"); }

std::map<std::string, std::string> binary_locations() {
    std::map<std::string, std::string> out;
    Json v = get("binary_locations");
    if (v.is_object())
        for (const auto& [name, dir] : v.items()) out[name] = Text::to_text(dir);
    return out;
}

// ---------------------------------------------------------------------------
// 4. Caches
// ---------------------------------------------------------------------------

bool is_custom_os() {
    ErrnoGuard keep;
    struct stat st {};
    return ::lstat(ConfigFiles::os_custom_link().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool flush_disk_caches() {
    if (is_custom_os()) return false;
    ErrnoGuard keep;
    ::unlink(ConfigFiles::os_detection_cache_link().c_str());
    return true;
}

void clear_cache_after_cloudlinux_update() { slot().reset(); }

void clear_cache() {
    if (Paths::test_root().empty())
        throw_raw("Orvane::Exception",
                  "Orvane::OS::clear_cache is for tests; after a CloudLinux update call "
                  "clear_cache_after_cloudlinux_update.");
    slot().reset();
}

// ---------------------------------------------------------------------------
// 5. Other questions, All and Cloudlinux
// ---------------------------------------------------------------------------

void assert_unreachable_on_ubuntu(const std::optional<std::string>& message) {
    if (text("base_distro") == "ubuntu")
        throw_raw("Orvane::Exception", message.value_or("This code path must never be reached on Ubuntu."));
}

std::optional<std::string> lookup_pretty_distro(std::string_view target) {
    static const Regex kTarget(R"(\A([A-Za-z]+)([0-9]+)\z)");
    std::string name = ucfirst(target);
    auto m = kTarget.search(name);
    if (!m) return std::nullopt;
    std::string distro(m->group(1));
    for (char& c : distro) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int major = std::stoi(std::string(m->group(2)));
    bool supported = false;
    for (const auto& [d, v] : All::supported_distros()) supported = supported || (d == distro && v == major);
    if (!supported) return std::nullopt;

    register_components();
    std::string cls_name = std::string(kPrefix) + ucfirst(distro) + std::to_string(major);
    LoadModule::load_module(cls_name);
    const Table::ProfileClass* cls = Table::find_class(cls_name);
    if (!cls) return std::nullopt;
    Profile p(Info{std::string(SysBootstrap::LINUX), distro, std::to_string(major), "0", "0"}, *cls);
    Json pretty = p.get("pretty_distro");
    if (!pretty.is_string()) return std::nullopt;
    return pretty.get<std::string>() + " " + std::to_string(major);
}

bool server_is_pressduo() { return Server::Type::is_pressduo(); }

namespace All {

std::vector<std::pair<std::string, int>> supported_distros() { return {{"cloudlinux", 8}, {"cloudlinux", 9}}; }

std::string advertise_supported_distros() {
    static const std::map<std::string, std::string, std::less<>> kDisplay = {
        {"cloudlinux", "CloudLinux"},
        {"rhel", "Red Hat Enterprise Linux"},
        {"ubuntu", "Ubuntu"},
    };
    std::vector<std::string> groups;
    std::string current;
    std::vector<std::string> majors;
    auto flush = [&] {
        if (current.empty()) return;
        auto it = kDisplay.find(current);
        groups.push_back((it == kDisplay.end() ? current : it->second) + " " + Text::join(majors, ", "));
        majors.clear();
    };
    for (const auto& [d, major] : supported_distros()) {
        if (d != current) {
            flush();
            current = d;
        }
        majors.push_back(std::to_string(major));
    }
    flush();
    return "This version of the panel supports: " + Text::join(groups, "; ") + ".";
}

}  // namespace All

namespace Cloudlinux {

std::vector<std::string> ws4_yum_tooling() {
    return {"ws4-config", "ws4-profiles",
            server_is_pressduo() ? "ws4-profiles-pressduo" : "ws4-profiles-cloudlinux"};
}

std::vector<std::string> ws4_dnf_tooling() {
    return {"ws4-config", "ws4-profiles-dnf",
            server_is_pressduo() ? "ws4-profiles-pressduo-dnf" : "ws4-profiles-cloudlinux-dnf"};
}

}  // namespace Cloudlinux

}  // namespace Orvane::OS
