// The guard's heavier operations: completing the data from the cache and
// the defaults, validating it, reporting what changed and saving. They are
// set up on first use (a component of their own), so that read-only users
// of the configuration never pay for them.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "config/OvConfGuard.hpp"
#include "core/LoadModule.hpp"
#include "core/LocaleString.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "notify/Notify.hpp"
#include "os/Hostname.hpp"

namespace Orvane::Config {

// Static helpers for the guard's completing and reporting methods. It holds no state of its own:
// what was changed travels in the guard's changes_, which find_missing_keys and validate_keys fill
// and the reporting methods read.
class OvConfGuard::CORE {
public:
    static constexpr std::string_view kComponent = "Orvane::Config::OvConfGuard::CORE";
    // Shown for a key without a value.
    static constexpr std::string_view kUndefined = "(undefined)";
    static constexpr std::string_view kNotificationClass = "Config::MainConfigurationMissing";

    static void ensure_loaded() {
        // The static runs the registration once per process, while load_module below is called
        // every time. The registered function does nothing, since the component has no setup
        // beyond being marked as loaded.
        static const bool registered = [] {
            LoadModule::register_module(std::string(kComponent), [](const std::vector<std::string>&) {});
            return true;
        }();
        (void)registered;
        LoadModule::load_module(kComponent);
    }

    static std::string text(const Json& v) { return v.is_null() ? std::string(kUndefined) : Text::to_text(v); }

    static std::vector<std::string> keys_of(const Json& list) {
        std::vector<std::string> out;
        // Anything but an array gives an empty list, so a kind of change that never occurred needs
        // no special case.
        if (list.is_array())
            for (const auto& k : list) out.push_back(k.get<std::string>());
        return out;
    }

    static void push(Json& changes, const char* list, const std::string& key) {
        // Indexing creates a missing entry as null, which isn't an array, so the first key of a
        // kind makes its list here.
        if (!changes[list].is_array()) changes[list] = Json::array();
        changes[list].push_back(key);
    }

    // Logs every non-empty line as a warning, without a backtrace.
    static void log_lines(const std::vector<std::string>& lines) {
        for (const auto& line : lines)
            if (!line.empty()) Debug::log_warn_no_backtrace(line);
    }

    static std::string phrase(std::string tmpl, std::vector<std::string> args = {}) {
        return LocaleString(std::move(tmpl), std::move(args)).to_string();
    }

    // "  key<padding>value" lines, the key column as wide as the longest
    // key plus 2.
    static std::vector<std::string> columns(const std::vector<std::pair<std::string, std::string>>& rows) {
        // Example: for the keys “port” and “hostname” the width is 8, so “port” gets 6 spaces and
        // “hostname” 2, and both values start in the same column. Lengths are counted in bytes.
        size_t width = 0;
        for (const auto& [k, v] : rows) width = std::max(width, k.size());
        std::vector<std::string> out;
        for (const auto& [k, v] : rows) out.push_back("  " + k + std::string(width + 2 - k.size(), ' ') + v);
        return out;
    }
};

void OvConfGuard::find_missing_keys() {
    CORE::ensure_loaded();
    // From here on data_ holds a map, which the later steps rely on when they dereference it.
    if (!data_ || !data_->is_object()) data_ = Json::object();
    Default defaults(*data_, changes_);
    if (is_missing_) {
        // With the file gone, the last cache is the best record of its values, valid or not. Its
        // keys are all kept and the defaults fill the gaps.
        if (cache_ && cache_->is_object() && !cache_->empty()) {
            Json filled = *cache_;
            for (const auto& key : Default::get_keys())
                if (!filled.contains(key)) filled[key] = *defaults.get_default_for(key);
            data_ = std::move(filled);
        } else {
            data_ = defaults.get_all_defaults();
        }
        // Returns without recording single keys in changes_: a rebuilt file is reported as a whole
        // by notify_missing_file.
        modified_ = true;
        return;
    }
    Json& data = *data_;
    // Done before the loop, so that this key isn't counted there as missing; filling it alone
    // neither sets modified_ nor causes a save.
    if (auto it = data.find("tweak_unset_vars"); it == data.end() || !it->is_string() || it->get<std::string>().empty())
        data["tweak_unset_vars"] = *defaults.get_default_for("tweak_unset_vars");
    for (const auto& key : Default::get_keys()) {
        if (data.contains(key)) continue;
        modified_ = true;
        // An old value from the cache is preferred to a default, since it was in use on this
        // server before. Example: a key that is missing from the file, cached as “200” and with
        // the default “100”, comes back as “200”.
        if (cache_ && cache_->is_object() && cache_->contains(key)) {
            data[key] = (*cache_)[key];
            CORE::push(changes_, "from_cache", key);
            changes_["changed_keys"][key] = "from_cache";
        } else {
            const char* kind = defaults.is_dynamic(key) ? "from_dynamic" : "from_default";
            // Dereferenced without a test, so every key of get_keys must have a default; a key
            // added to one must be added to the other.
            data[key] = *defaults.get_default_for(key);
            CORE::push(changes_, kind, key);
            changes_["changed_keys"][key] = kind;
        }
    }
    for (const auto& key : Default::dead_variables()) {
        if (!data.contains(key)) continue;
        // Erased keys are listed under dead_variable but not in changed_keys, which covers the
        // keys that were filled in.
        data.erase(key);
        CORE::push(changes_, "dead_variable", key);
        modified_ = true;
    }
}

void OvConfGuard::validate_keys() {
    CORE::ensure_loaded();
    if (!data_) return;
    // Works on data_ in place, after the completion, so restored cache values are checked too. The
    // result holds the old and new values for the report.
    Json invalid = Validate::validate(*data_);
    if (invalid.empty()) return;
    modified_ = true;
    changes_["invalid"] = std::move(invalid);
}

void OvConfGuard::notify_and_save_if_changed() {
    CORE::ensure_loaded();
    // The daemon, no_validate and unlocked loads never get this far in the constructor, but the
    // method is public and so checks the lock option itself. Past this line data_ is set, because
    // both methods that set modified_ leave a map in it.
    if (!use_lock_ || !modified_) return;
    // When this variable is in the environment, whatever its value, the result is saved without
    // log lines or notification.
    if (std::getenv("ORVANE_BASE_INSTALL")) {
        save(true);
        return;
    }
    Json& data = *data_;
    if (is_missing_) {
        // A file made from nothing starts with an empty list, although many of its values may be
        // defaults.
        data["tweak_unset_vars"] = "";
        Debug::log_warn_no_backtrace(
            CORE::phrase("The main configuration “[_1]” was missing and has been made again.", {path_}));
        notify_missing_file();
    } else if (!changes_.empty()) {
        // The set removes duplicates and sorts. Example: b from a default, a computed, and the
        // existing list “c, b” give “a,b,c”. Keys restored from the cache are left out, as they
        // had a value before.
        std::set<std::string> unset;
        for (const auto& key : CORE::keys_of(changes_.value("from_default", Json::array()))) unset.insert(key);
        for (const auto& key : CORE::keys_of(changes_.value("from_dynamic", Json::array()))) unset.insert(key);
        if (auto it = data.find("tweak_unset_vars"); it != data.end() && it->is_string())
            for (auto entry : Text::split(it->get<std::string>(), ',')) {
                entry.erase(0, entry.find_first_not_of(" \t"));
                entry.erase(entry.find_last_not_of(" \t") + 1);
                if (!entry.empty()) unset.insert(entry);
            }
        data["tweak_unset_vars"] = Text::join(std::vector<std::string>(unset.begin(), unset.end()), ",");
        // Logged after the list is updated but before the save, so the report is there even if
        // writing fails.
        log_missing_values();
    }
    // The lock is kept, so that the creator can still call set and save without another writer
    // coming in between.
    save(true);
}

void OvConfGuard::log_missing_values() {
    CORE::ensure_loaded();
    // The conditional yields a temporary copy, which the reference keeps alive to the end of the
    // method; later changes to data_ wouldn't show in it.
    const Json& data = data_ ? *data_ : Json::object();
    auto section = [&](const char* list, std::string heading, std::vector<std::string>& out) {
        auto keys = CORE::keys_of(changes_.value(list, Json::array()));
        if (keys.empty()) return;
        std::vector<std::pair<std::string, std::string>> rows;
        // A key that is absent from the data shows as “(undefined)” instead of throwing.
        for (const auto& k : keys) rows.emplace_back(k, CORE::text(data.value(k, Json())));
        out.push_back(std::move(heading));
        for (auto& line : CORE::columns(rows)) out.push_back(std::move(line));
    };
    std::vector<std::string> lines;
    lines.push_back(CORE::phrase("The main configuration “[_1]” of “[_2]” was completed:",
                                 {path_, Sys::Hostname::gethostname().value_or("")}));
    section("from_dynamic", CORE::phrase("Keys set to values computed for this server:"), lines);
    section("from_cache", CORE::phrase("Keys restored from the cache:"), lines);

    // Defaults and replaced values share one table, so their columns line up. section can't be
    // used for it, because the invalid entries are a map of from and to and not a list of keys.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& k : CORE::keys_of(changes_.value("from_default", Json::array())))
        rows.emplace_back(k, CORE::text(data.value(k, Json())));
    if (auto inv = changes_.find("invalid"); inv != changes_.end())
        for (const auto& [k, change] : inv->items())
            rows.emplace_back(k, CORE::phrase("[_1] (the invalid value “[_2]” was replaced)",
                                              {CORE::text(change["to"]), CORE::text(change["from"])}));
    if (!rows.empty()) {
        lines.push_back(CORE::phrase("Keys set to their defaults, and invalid values replaced:"));
        for (auto& line : CORE::columns(rows)) lines.push_back(std::move(line));
    }
    auto dead = CORE::keys_of(changes_.value("dead_variable", Json::array()));
    if (!dead.empty()) {
        lines.push_back(CORE::phrase("Keys removed because they are no longer used:"));
        for (const auto& k : dead) lines.push_back("  " + k);
    }
    CORE::log_lines(lines);
}

void OvConfGuard::notify_missing_file() {
    CORE::ensure_loaded();
    static bool running = false;
    // A call that comes in while one is still running, for example out of the notification itself,
    // returns at once. Done clears the flag even when the notification throws.
    if (running) return;
    running = true;
    struct Done {
        ~Done() { running = false; }
    } done;
    const Json& data = data_ ? *data_ : Json::object();
    // A copy, because the sort would otherwise have to reorder the shared list.
    std::vector<std::string> critical_keys = Default::critical_values();
    std::sort(critical_keys.begin(), critical_keys.end());
    Json critical = Json::object();
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& k : critical_keys) {
        // A critical key without a value goes into the notification as null and into the log as
        // “(undefined)”.
        critical[k] = data.value(k, Json());
        rows.emplace_back(k, CORE::text(critical[k]));
    }
    std::vector<std::string> lines;
    lines.push_back(CORE::phrase("The main configuration “[_1]” was missing; it was made again from [_2].",
                                 {path_, cache_ && !cache_->empty() ? "its cache and the defaults" : "the defaults"}));
    lines.push_back(CORE::phrase("Its most important values are now:"));
    for (auto& line : CORE::columns(rows)) lines.push_back(std::move(line));
    lines.push_back(CORE::phrase("Check these values and correct them where they are wrong."));
    CORE::log_lines(lines);
    // Sent last, so the log already holds the values if the notification fails. The receiver gets
    // them as a map, not as the formatted lines.
    Notify::notification_class(std::string(CORE::kNotificationClass),
                               Json{{"path", path_}, {"critical", critical}});
}

}  // namespace Orvane::Config
