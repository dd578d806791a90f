// The operating-system profile: which distribution this is, and the answer
// to every distribution-dependent question, asked by property name.
//
// The distribution is detected once per process (Orvane::OS::SysBootstrap),
// and the profile class for it ("Orvane::OS::" + Distro + major, e.g.
// Orvane::OS::Cloudlinux9; Orvane::OS::Linux when there is none) answers.
// Classes form a single-inheritance tree of property tables; a class that
// does not set a property inherits its parent's.
//
//   std::string pm = Orvane::OS::text("package_manager").value();   // "dnf"
//   if (Orvane::OS::flag("is_rpm_based")) ...
//   Orvane::OS::list_contains_value("dns_supported", "bind");        // true
//   Orvane::OS::get("packages_required");                            // a JSON list
//
// Values are JSON: numbers (flags are 0 or 1), texts, lists, maps, or null
// ("none"). A name outside the 160 registered properties is refused; a
// registered one that the class does not set throws naming the class; an
// abstract one throws with a stack trace.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Json.hpp"
#include "os/SysBootstrap.hpp"

namespace Orvane::OS {

namespace Table {
struct ProfileClass;
}

// One profile: the detected (or given) fields and the class that answers.
class Profile {
public:
    Profile(Info info, const Table::ProfileClass& cls) : info_(std::move(info)), class_(&cls) {}

    const Info& info() const { return info_; }
    // "Orvane::OS::Rhel9".
    const std::string& class_name() const;

    // The value of `property` as this profile's class answers it (see the
    // header for the errors).
    Json get(std::string_view property) const;
    // True when the class answers `property` with a value (not abstract,
    // not missing); false for any name it cannot answer.
    bool can(std::string_view property) const;
    // The answer of `cls` (an ancestor of this profile's class) for this
    // profile: what a computed property asks of its parent.
    Json get_from(const Table::ProfileClass& cls, std::string_view property) const;

private:
    Info info_;
    const Table::ProfileClass* class_;
};

// ---- The process's profile ----

// The profile of the running system, detected on first use and kept until
// clear_cache_after_cloudlinux_update.
const Profile& instance();
// A profile for the given fields, never kept: asking about another
// distribution leaves the process's own profile alone. When `build` is
// empty, every field comes from detection.
Profile new_instance(const Info& info);

// The fields of the process's profile, as copies (the profile may be
// forgotten and detected again). Not named major/minor: glibc's
// <sys/sysmacros.h> defines those as macros.
std::string os();
std::string distro();
std::string major_version();
std::string minor_version();
std::string build();

// ---- Properties of the process's profile ----

// The 160 property names, sorted.
std::vector<std::string> supported_methods();
bool is_supported_method(std::string_view name);

Json get(std::string_view property);
bool can(std::string_view property);
// The truth of a property's value (null, 0, "" and "0" are false).
bool flag(std::string_view property);
// A text property; nullopt for "none". Numbers are given as text.
std::optional<std::string> text(std::string_view property);
// A list of texts; throws naming the property when it is not a list.
std::vector<std::string> list(std::string_view property);

// Calls the list property `key` (throws naming it when it is not a list):
// true when an element equals `value` (texts compared, numbers as their
// text), or with nullopt, when an element is null.
bool list_contains_value(std::string_view key, const std::optional<std::string>& value);

// The few properties every caller asks, typed.
std::string package_manager();
std::string package_manager_module();
std::map<std::string, std::string> binary_locations();
bool retry_rpm_cmd_no_tty_hack();

// ---- Caches ----

// True when the operator declared a custom operating system (its link exists).
bool is_custom_os();
// Removes the detection cache link (errno kept) and returns true; with a
// custom operating system declared, changes nothing and returns false.
bool flush_disk_caches();
// Forgets the process's profile; the next question detects again.
void clear_cache_after_cloudlinux_update();
// The same, for tests only: refused (throws) unless a test root is in use.
void clear_cache();

// ---- Other questions ----

// Throws `message` (a default text without one) when base_distro is the
// Ubuntu family.
void assert_unreachable_on_ubuntu(const std::optional<std::string>& message = std::nullopt);

// "cloudlinux8" -> "CloudLinux 8": the pretty name of a supported
// distribution and its major; nullopt for anything else.
std::optional<std::string> lookup_pretty_distro(std::string_view target);

// Whether this server is the WordPress-only product edition.
bool server_is_pressduo();

namespace All {
// The supported (distribution, major) pairs.
std::vector<std::pair<std::string, int>> supported_distros();
// One line naming them, grouped by distribution.
std::string advertise_supported_distros();
}  // namespace All

namespace Cloudlinux {
// The CloudLinux tooling lists: two fixed packages, then the profile package
// of this server type.
std::vector<std::string> ws4_yum_tooling();
std::vector<std::string> ws4_dnf_tooling();
}  // namespace Cloudlinux

}  // namespace Orvane::OS
