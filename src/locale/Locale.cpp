// Handles: choosing the tags, the handle cache, catalogues and rendering.
#include "locale/Locale.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "accounts/PwCache.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadConfig.hpp"
#include "config/LoadOvConf.hpp"
#include "config/LoadOvUserFile.hpp"
#include "core/App.hpp"
#include "core/Carp.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/StackTrace.hpp"
#include "core/Text.hpp"
#include "files/LoadFile.hpp"
#include "files/Write.hpp"
#include "locale/Catalogue.hpp"
#include "locale/LocaleData.hpp"
#include "net/Cookies.hpp"
#include "util/Encoder.hpp"
#include "util/TimeLocal.hpp"
#include "util/StringFunc.hpp"
#include "util/ValidateUsername.hpp"

namespace Orvane {

using LocaleCatalogue::Catalogue;

namespace {

// The server's locale when nothing names one.
constexpr const char* kDefaultServerLocale = "en";
// An ORVANE_SERVER_LOCALE holding any of these names no locale.
constexpr std::string_view kServerLocaleForbidden = "/\\. \t\r\n;:*?";
// At most this much of the server-locale file is read.
constexpr off_t kServerLocaleFileLimit = 8192;
// REMOTE_USER of this account never loads a user record.
constexpr std::string_view kServerAccount = "root";
// The encoding of a catalogue that names none.
constexpr const char* kDefaultEncoding = "utf-8";
// The cookie that carries a web session's locale.
constexpr const char* kSessionCookie = "session_locale";

// Process-wide state behind the static functions and the handles. _reset_singleton_stash puts
// these fields back to their starting values, except in_real_get_handle, which DepthGuard keeps
// balanced.
struct State {
    std::map<std::string, Locale::Ptr> cache;
    int in_real_get_handle = 0;
    bool started = false;
    Json user_data = Json::object();
    Cookies::CookieMap cookies;
    // The outer optional says whether the file has been consulted, the inner one what it held. An
    // absent or unreadable file is thus remembered as "no value" and not read again until a reset.
    std::optional<std::optional<std::string>> server_file_value;
    std::optional<std::optional<Json>> main_config;
    // Handles copy this pointer in attach, so replacing it here leaves a handle on its old base
    // until that handle attaches again.
    std::shared_ptr<const Catalogue> base;
    // Filled by the first Private::get that finds the database root. While it is empty, attach
    // opens no base catalogue.
    std::string cdb_file_path;
    Locale::Ptr lh;
};
State& state() {
    static State s;
    return s;
}

// A user or reseller name must be a valid system user name before it
// becomes part of a path.
bool is_safe_user_name(std::string_view name) { return Validate::Username::is_valid_system_username(name); }

// Gives an empty string for a record that is not an object, for a missing key and for a value of
// another type, so callers need one test: {"LOCALE": 5} reads as unset.
std::string string_field(const Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The one place that reads a user's data record.
std::optional<Json> load_user_data(const std::string& user) {
    // The name is checked before the loader sees it, since it selects a file.
    if (!is_safe_user_name(user)) return std::nullopt;
    try {
        auto record = Config::LoadOvUserFile::load_if_exists(user);
        if (!record) return std::nullopt;
        return record->data();
    } catch (const Exception&) {
        // An account file this process may not read gives no user data.
        return std::nullopt;
    }
}

// The one place that reads the main configuration (once per process).
const std::optional<Json>& main_config() {
    State& s = state();
    if (!s.main_config) {
        // A missing file is stored as an empty inner optional, so its absence is also remembered
        // and the loader is not called for it.
        if (::access(ConfigFiles::orvane_config_file().c_str(), F_OK) != 0) {
            s.main_config = std::optional<Json>();
        } else {
            s.main_config = std::optional<Json>(*Config::LoadOvConf::loadovconf_not_copy());
        }
    }
    return *s.main_config;
}
// An empty setting counts as unset, which lets callers go on to their next source.
std::optional<std::string> main_config_value(const char* key) {
    const auto& conf = main_config();
    if (!conf) return std::nullopt;
    std::string v = string_field(*conf, key);
    if (v.empty()) return std::nullopt;
    return v;
}

std::string catalogue_path(const std::string& tag) { return ConfigFiles::locale_database_root() + "/" + tag + ".cdb"; }
// The reseller name goes into the path as it stands, so it must have passed is_safe_user_name
// first, as make ensures.
std::string reseller_catalogue_path(const std::string& reseller, const std::string& tag) {
    return ConfigFiles::locale_database_root() + "/resellers/" + reseller + "/" + tag + ".cdb";
}

// Uses lstat, so a link counts as existing even when its target is gone. Any failure of the call
// counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A translation source that nobody compiled is worth a note: its phrases
// silently fall back to English.
void note_uncompiled_source(const std::string& tag) {
    if (exists(catalogue_path(tag))) return;
    // The first root holding a source ends the search, so one call logs at most one note.
    for (const std::string& root : {ConfigFiles::locale_source_root(), ConfigFiles::locale_local_source_root()}) {
        std::string source = root + "/" + tag + ".yaml";
        if (exists(source)) {
            Debug::log_info("The translation source “" + source + "” has no compiled catalogue “" +
                            catalogue_path(tag) + "”.");
            return;
        }
    }
}

void start_process(State& s) {
    if (s.started) return;
    // Set before the loading below, so that code there which asks for a handle does not start this
    // again.
    s.started = true;
    if (std::getenv("HTTP_COOKIE")) s.cookies = Cookies::get_cookie_hashref();
    if (App::is_orvane() || App::is_webmail() || App::is_overdesk()) {
        // A record that cannot be loaded leaves user_data as the empty object it was, which later
        // lookups read as "nothing set".
        if (const char* ru = std::getenv("REMOTE_USER"); ru && *ru && std::string_view(ru) != kServerAccount) {
            if (auto data = load_user_data(ru)) s.user_data = std::move(*data);
        }
    }
}

// The caller's tags, else the first locale the request, the user or the
// server names.
std::vector<std::string> candidate_tags(const State& s, const std::vector<std::string>& given) {
    std::vector<std::string> raw;
    // The first source with a value is used alone; later ones are not a fallback for a bad tag. A
    // session cookie naming a locale without a catalogue leads to the base tag, even if the user's
    // LOCALE is a valid "de".
    if (!given.empty()) {
        raw = given;
    } else if (auto it = s.cookies.find(kSessionCookie); it != s.cookies.end() && it->second && !it->second->empty()) {
        raw.push_back(*it->second);
    } else if (std::string l = string_field(s.user_data, "LOCALE"); !l.empty()) {
        raw.push_back(l);
    } else if (std::string l = string_field(s.user_data, "LANG"); !l.empty()) {
        raw.push_back(l);
    } else if (auto server = Locale::get_server_locale()) {
        raw.push_back(*server);
    }
    std::vector<std::string> tags;
    for (const std::string& value : raw) {
        auto tag = Locale::normalize_tag(value);
        if (!tag) continue;
        if (!Locale::orvane_is_valid_locale(*tag)) {
            note_uncompiled_source(*tag);
            continue;
        }
        // Tags that count as the default become one tag before the duplicate check, so equivalent
        // requests give the same list and therefore the same cache key.
        if (Locale::is_default_tag(*tag)) *tag = Locale::BASE_TAG;
        if (std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(*tag);
    }
    // The result holds at least one tag; Private::make relies on this when it takes tags.front().
    if (tags.empty()) tags.push_back(Locale::BASE_TAG);
    return tags;
}

// Read anew for each handle that is made. A handle keeps the list it was built with, so a change
// to the custom file reaches new handles, not cached ones.
std::set<std::string> allow_list() {
    std::set<std::string> names = Locale::builtin_allow_list();
    std::string path = ConfigFiles::locale_custom_allow_list_file();
    try {
        if (auto text = LoadFile::load_nofollow_if_exists(path)) {
            for (const std::string& line : Text::split(*text, '\n')) {
                // One method name per line; surrounding white space and blank lines are dropped.
                std::string name = StringFunc::Trim::ws_trim(line);
                if (!name.empty()) names.insert(name);
            }
        }
    } catch (const std::exception& e) {
        Debug::log_warn("The list of allowed bracket methods “" + path + "” cannot be read: " + get_string(e));
    }
    return names;
}

// Counts handle construction in progress; the destructor undoes it.
struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) {
        // The checks come before the increment: if the constructor throws, the destructor does not
        // run, and the counter must not have moved. A first request sees 0 and passes, one nested
        // in it sees 1 and warns, a third sees 2 and is refused.
        if (depth >= 2) {
            Debug::log_die("Orvane::Locale: a locale handle was asked for while two were already being made.");
        }
        if (depth == 1) {
            Debug::log_warn("Orvane::Locale: a locale handle was asked for while one was being made:\n" +
                            StackTrace::safe_longmess(""));
            // An exception under construction that needs a handle would
            // loop: exception texts go raw from now on.
            if (Exception::creation_in_progress()) Exception::LOCALIZE_STRINGS() = false;
        }
        ++depth;
    }
    ~DepthGuard() { --depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

// A nested friend, so that handle construction can reach Locale's private constructor and fields
// without appearing in the header.
struct Locale::Private {
    // Builds a handle for a non-empty list of checked tags. The order matters at the end: attach
    // opens what paths_ lists, so the paths must be complete by then.
    static Ptr make(State& s, const std::vector<std::string>& tags) {
        // make_shared cannot call the private constructor, hence the plain new.
        auto h = Ptr(new Locale());
        h->tag_ = tags.front();
        const std::string reseller = string_field(s.user_data, "RS");
        // The name becomes part of a path below; one that fails the check is treated as no
        // reseller.
        const bool has_reseller = !reseller.empty() && is_safe_user_name(reseller);
        // Language first, then the rest of the chosen tags, then each one's
        // language without its region; the base catalogue comes last.
        std::vector<std::string> chain;
        // Builds the search order without duplicates. With "pt" available, the tags pt_br, de give
        // the chain pt_br, pt, de. The base tag is left out because its catalogue is held apart in
        // base_.
        for (const std::string& t : tags) {
            if (t == BASE_TAG) continue;
            if (std::find(chain.begin(), chain.end(), t) == chain.end()) chain.push_back(t);
            // In an "i_" tag the underscore belongs to the name and does not split off a region,
            // so no parent language is derived from it.
            if (size_t u = t.find('_'); u != std::string::npos && !t.starts_with("i_")) {
                std::string language = t.substr(0, u);
                if (language != BASE_TAG) note_uncompiled_source(language);
                if (language != BASE_TAG && orvane_is_valid_locale(language) &&
                    std::find(chain.begin(), chain.end(), language) == chain.end())
                    chain.push_back(language);
            }
        }
        // The second entry of the chain, or the base when there is none: pt_br with "pt" available
        // falls back to pt, plain de to en.
        h->fallback_locale_ = chain.size() > 1 ? chain[1] : BASE_TAG;
        // For one tag the reseller's file goes before the general one, so its wording wins. The
        // reseller path is added if the file exists now; the general path is added regardless,
        // because open gives nullptr for a missing file and a later attach may find it.
        for (const std::string& t : chain) {
            if (has_reseller && exists(reseller_catalogue_path(reseller, t)))
                h->paths_.push_back(reseller_catalogue_path(reseller, t));
            h->paths_.push_back(catalogue_path(t));
            note_uncompiled_source(t);
        }
        // The reseller's English file is last in paths_, just ahead of the shared base. Base-only
        // rendering skips paths_, so it does not see this file.
        if (has_reseller && exists(reseller_catalogue_path(reseller, BASE_TAG)))
            h->paths_.push_back(reseller_catalogue_path(reseller, BASE_TAG));

        if (default_output_context()) h->context_ = *default_output_context();
        else h->context_ = Carp::OUTPUT_FORMAT() == Carp::OutputFormat::Html ? OutputContext::Html : OutputContext::Plain;
        h->use_external_lex_cache_ = true;
        if (s.user_data.is_object() && s.user_data.contains("LOCALE_LOG_MISSING") &&
            Text::truthy(s.user_data["LOCALE_LOG_MISSING"])) {
            // A plain pointer on purpose: the callback is stored in the handle itself, and
            // capturing a Ptr would form a cycle that keeps the handle alive for good.
            Locale* self = h.get();
            h->log_phantom_key_ = [self](std::string_view phrase) {
                const char* file = program_invocation_name ? program_invocation_name : "";
                Debug::log_info(std::string("Unknown phrase in “") + file + "” for “" + self->tag_ + "”: “" +
                                std::string(phrase) + "” (catalogues: " + Text::join(self->catalogue_chain(), ", ") +
                                ")");
            };
        }
        h->policy_.allow_list = allow_list();
        h->data_ = LocaleData::for_tag(h->tag_);
        // Kept beside data_ so that base-only rendering formats numbers and dates in English,
        // whatever the handle's language.
        h->base_data_ = LocaleData::for_tag(BASE_TAG);
        h->attach();
        return h;
    }

    // The common path of both public getters. State is loaded first, then the database is checked,
    // the base opened and the tags chosen; with singleton set, the cache is consulted before a
    // handle is made.
    static Ptr get(const std::vector<std::string>& given, bool singleton) {
        State& s = state();
        DepthGuard depth(s.in_real_get_handle);
        // Must precede candidate_tags, which reads the cookies and the user data loaded here.
        start_process(s);
        struct stat st {};
        // Checked on each request, also when the handle is already cached. stat follows links, so
        // a link to a directory is accepted.
        if (::stat(ConfigFiles::locale_database_root().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Expected where no catalogues were installed: the caller falls
            // back to raw texts and says so; a trace would tell nothing.
            auto no_trace = Exception::get_stack_trace_suppressor();
            throw_raw("Unsupported", "The locale database “" + ConfigFiles::locale_database_root() +
                                         "” is not installed.");
        }
        // A base that could not be opened stays null, so the next request tries again.
        if (!s.base) {
            s.cdb_file_path = catalogue_path(BASE_TAG);
            s.base = Catalogue::open(s.cdb_file_path);
        }
        std::vector<std::string> tags = candidate_tags(s, given);
        // Tag order is part of the key: de, pt_br gives "Orvane::Locale:de,pt_br". The key holds
        // tags alone, so a cached handle keeps the reseller, allow list and output context of the
        // moment it was made.
        std::string key = "Orvane::Locale:" + Text::join(tags, ",");
        if (singleton) {
            if (auto it = s.cache.find(key); it != s.cache.end()) {
                ++it->second->singleton_reused_;
                return it->second;
            }
        }
        Ptr h = make(s, tags);
        // Stored after make has succeeded, so a failed construction leaves no entry. Non-singleton
        // handles stay out of the cache, and a reset or a lexicon reload does not reach them.
        if (singleton) s.cache[key] = h;
        return h;
    }
};

Locale::~Locale() = default;

Locale::Ptr Locale::get_handle(const std::vector<std::string>& tags) { return Private::get(tags, true); }
Locale::Ptr Locale::get_non_singleton_handle(const std::vector<std::string>& tags) { return Private::get(tags, false); }

// The choice is made once and kept until _reset_singleton_stash; a locale saved later does not
// change this handle. Use get_handle to choose afresh.
Locale::Ptr Locale::lh() {
    State& s = state();
    if (!s.lh) s.lh = get_handle();
    return s.lh;
}

void Locale::install_as_provider() {
    // Goes through get_handle on each call and not lh(), so messages follow the current user data
    // and cookies.
    LocaleHandle::set_provider([]() -> std::shared_ptr<LocaleHandle> { return get_handle(); });
}

void Locale::_reset_singleton_stash() {
    State& s = state();
    // Callers may still hold these handles, so their catalogues are released explicitly. Such a
    // handle keeps working: without a base, translate returns ordinary phrases as they are.
    for (auto& [key, h] : s.cache) h->detach();
    s.cache.clear();
    s.lh.reset();
    s.base.reset();
    s.cdb_file_path.clear();
    // Makes the next request read the cookies and the user record again.
    s.started = false;
    s.user_data = Json::object();
    s.cookies.clear();
    s.server_file_value.reset();
    s.main_config.reset();
}

// Detaches the cached handles and drops the base before anything is reopened, because open shares
// one catalogue per path and a remaining holder could keep the old one in use. Compiled phrases
// may stay: lex_cache_ is keyed by the translated text, so a changed translation misses it.
void Locale::orvane_reinit_lexicon() {
    State& s = state();
    for (auto& [key, h] : s.cache) h->detach();
    s.base.reset();
    if (!s.cdb_file_path.empty()) s.base = Catalogue::open(s.cdb_file_path);
    for (auto& [key, h] : s.cache) h->attach();
}

void Locale::detach() {
    catalogues_.clear();
    base_.reset();
}

// Leaves a null entry for a path that gave no catalogue, so catalogues_ matches paths_ by index
// and its readers must test each entry.
void Locale::attach() {
    catalogues_.clear();
    for (const std::string& p : paths_) catalogues_.push_back(Catalogue::open(p));
    State& s = state();
    // Supplies the base when an earlier open failed. After a reset the path is empty, and base_
    // stays null until Private::get has run.
    if (!s.base && !s.cdb_file_path.empty()) s.base = Catalogue::open(s.cdb_file_path);
    base_ = s.base;
}

// Lists the paths that are tried, including those whose file is absent.
std::vector<std::string> Locale::catalogue_chain() const {
    std::vector<std::string> out = paths_;
    out.push_back(state().cdb_file_path.empty() ? catalogue_path(BASE_TAG) : state().cdb_file_path);
    return out;
}

std::string Locale::get_cdb_file_path(bool core) const {
    // A handle for the base language has no paths of its own unless a reseller file was found, so
    // it too answers with the base path.
    if (core || paths_.empty()) return state().cdb_file_path.empty() ? catalogue_path(BASE_TAG) : state().cdb_file_path;
    return paths_.front();
}

// ---- Rendering ----

std::optional<std::string> Locale::translate(std::string_view phrase, bool base_only, bool& found) const {
    found = true;
    // Without a base catalogue the handle counts as automatic: phrases come out untranslated and
    // do not raise an error.
    bool automatic = !base_ || base_->is_auto();
    if (!base_only) {
        for (const auto& cat : catalogues_) {
            if (!cat) continue;
            // An empty translation counts as missing here and the search goes on, unlike in the
            // base catalogue below.
            if (auto t = cat->lookup(phrase); t && !t->empty()) return t;
            // One automatic catalogue among those searched is enough.
            automatic = automatic || cat->is_auto();
        }
    }
    if (base_) {
        // An empty base translation is the phrase itself.
        if (auto t = base_->lookup(phrase)) return t->empty() ? std::string(phrase) : *t;
    }
    found = false;
    // Logged for a phrase found nowhere, even when it is then returned as its own translation.
    if (log_phantom_key_) log_phantom_key_(phrase);
    // Phrases starting with an underscore are keys, not readable text, so they are not shown as
    // their own translation: "Hello" comes back as is, "_x" gives nullopt and render throws.
    if (automatic && !phrase.starts_with('_')) return std::string(phrase);
    return std::nullopt;
}

// The single path behind maketext, makevar and makethis_base: look up, compile if needed, render
// with the arguments, substitute.
std::string Locale::render(std::string_view phrase, std::span<const Json> args, bool base_only) const {
    bool found = false;
    std::optional<std::string> text = translate(phrase, base_only, found);
    if (!text)
        throw_raw("Orvane::Exception", "The phrase “" + std::string(phrase.substr(0, 200)) +
                                           "” is not in any message catalogue of “" +
                                           (base_only ? std::string(BASE_TAG) : tag_) + "”.");
    std::string out;
    // Text that needs no compiling is used as it stands, and the arguments are not consulted.
    if (!BracketNotation::needs_compiling(*text)) {
        out = std::move(*text);
    } else {
        std::shared_ptr<const BracketNotation::CompiledPhrase> compiled;
        // Keyed by the translation and not by the phrase, so two phrases with the same translation
        // share one compiled form.
        if (auto it = lex_cache_.find(*text); it != lex_cache_.end()) {
            compiled = it->second;
        } else {
            // A phrase that fails to compile throws here, before an entry is stored.
            compiled = BracketNotation::compile(*text, policy_);
            if (use_external_lex_cache_) lex_cache_.emplace(*text, compiled);
        }
        // The formatting data follows the mode, not the catalogue that supplied the text: a phrase
        // a "de" handle found only in the base still gets German number and date forms.
        const LocaleData& data = base_only ? *base_data_ : *data_;
        BracketNotation::RenderEnv env{data, context_, base_only ? std::string(BASE_TAG) : tag_};
        out = BracketNotation::render(*compiled, env, args);
    }
    // Runs on the finished text, so values filled in from the arguments are substituted too.
    return Utils::Substitutions::substitute(out);
}

std::string Locale::maketext(std::string_view phrase, const Args& args) const { return render(phrase, args, false); }

std::string Locale::makevar(const Args& phrase_and_args) const {
    // The list must start with the phrase: "Hi [_1]", "x" renders "Hi [_1]" with "x" as its
    // argument. An empty list or a first element of another type throws.
    if (phrase_and_args.empty() || !phrase_and_args.front().is_string())
        throw_raw("InvalidParameter", "makevar needs a phrase as the first element of its list.");
    return render(phrase_and_args.front().get<std::string>(), std::span<const Json>(phrase_and_args).subspan(1),
                  false);
}

std::string Locale::makethis_base(std::string_view phrase, const Args& args) const {
    return render(phrase, args, true);
}

namespace {
// The arguments become JSON strings, so a number arrives at the bracket methods as text.
Locale::Args to_args(const std::vector<std::string>& args) { return Locale::Args(args.begin(), args.end()); }
}  // namespace

std::string Locale::makevar(std::string_view tmpl, const std::vector<std::string>& args) const {
    return render(tmpl, to_args(args), false);
}
std::string Locale::makethis_base(std::string_view tmpl, const std::vector<std::string>& args) const {
    return render(tmpl, to_args(args), true);
}

// ---- Locale values ----

std::string Locale::encoding() const {
    // Follows the lookup order of translate: the first catalogue with a non-empty encoding
    // decides, then the base, then the default.
    for (const auto& cat : catalogues_)
        if (cat)
            if (auto e = cat->encoding(); e && !e->empty()) return *e;
    if (base_)
        if (auto e = base_->encoding(); e && !e->empty()) return *e;
    return kDefaultEncoding;
}

std::string Locale::numf(double number, int max_decimal_places) const { return data_->numf(number, max_decimal_places); }

namespace {

// An epoch, as a number or decimal text, or an ISO 8601 date-time.
std::optional<time_t> to_epoch(const Json& when) {
    if (when.is_number_integer()) return when.get<time_t>();
    // The cast drops the fraction toward zero: 1.9 becomes 1.
    if (when.is_number()) return static_cast<time_t>(when.get<double>());
    if (!when.is_string()) return std::nullopt;
    const std::string s = when.get<std::string>();
    // At most 15 digits fit a long long, so stoll cannot overflow. A bare "20261231" matches here
    // and is read as seconds, not as a date.
    static const Regex kEpoch(R"(\A-?[0-9]{1,15}\z)");
    if (kEpoch.matches(s)) return static_cast<time_t>(std::stoll(s));
    static const Regex kIso(
        R"(\A([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.[0-9]+)?)?)?(Z|[+-][0-9]{2}(?::?[0-9]{2})?)?\z)");
    auto m = kIso.search(s);
    if (!m) return std::nullopt;
    // Optional parts that did not match read as 0, so "2026-12-31" means midnight and "16:00"
    // means second 0. Fractions of a second are matched but not used.
    auto num = [&](size_t g) { return m->group(g).empty() ? 0 : std::stoi(std::string(m->group(g))); };
    struct tm t {};
    // struct tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
    t.tm_year = num(1) - 1900;
    t.tm_mon = num(2) - 1;
    t.tm_mday = num(3);
    t.tm_hour = num(4);
    t.tm_min = num(5);
    t.tm_sec = num(6);
    // timegm rewrites its argument, so the requested fields are kept for the comparison. A leap
    // second such as 23:59:60 rolls into the next day and is refused as well.
    const struct tm asked = t;
    time_t epoch = ::timegm(&t);
    // timegm normalises 2026-02-30 into March: such a date was not valid.
    if (t.tm_year != asked.tm_year || t.tm_mon != asked.tm_mon || t.tm_mday != asked.tm_mday ||
        t.tm_hour != asked.tm_hour || t.tm_min != asked.tm_min || t.tm_sec != asked.tm_sec)
        return std::nullopt;
    std::string_view zone = m->group(7);
    // A date-time without a zone is taken as UTC, like one with "Z".
    if (!zone.empty() && zone != "Z") {
        int sign = zone[0] == '-' ? -1 : 1;
        std::string digits;
        for (char c : zone.substr(1))
            if (c != ':') digits += c;
        // With the colon removed, "+05:30" and "+0530" both arrive as "0530"; "+05" has no
        // minutes.
        int hours = std::stoi(digits.substr(0, 2));
        int minutes = digits.size() > 2 ? std::stoi(digits.substr(2)) : 0;
        if (hours > 23 || minutes > 59) return std::nullopt;
        // The fields were read as UTC, so an offset east of it is subtracted: 16:00+01:00 is 15:00
        // UTC, while -05:30 adds 19800 seconds.
        epoch -= sign * (hours * 3600 + minutes * 60);
    }
    return epoch;
}

// The system's time zone: the zone file that the local-time link names.
std::string system_time_zone() {
    std::error_code ec;
    // The error_code form does not throw. A file that is not a link gives an empty name, which the
    // formatter takes as UTC.
    std::filesystem::path target = std::filesystem::read_symlink(Time::Local::ETC_LOCALTIME(), ec);
    if (ec) return {};
    std::string t = target.string();
    size_t at = t.find("zoneinfo/");
    // Skips the 9 characters of "zoneinfo/": /usr/share/zoneinfo/Europe/Berlin gives
    // Europe/Berlin.
    return at == std::string::npos ? std::string() : t.substr(at + 9);
}

}  // namespace

std::string Locale::datetime(const Json& when, std::string_view format, std::string_view timezone) const {
    auto epoch = to_epoch(when);
    if (!epoch)
        throw_raw("InvalidParameter", "“" + Text::to_text(when).substr(0, 100) +
                                          "” is neither an epoch time nor an ISO 8601 date and time.");
    return data_->datetime(static_cast<double>(*epoch), format, timezone);
}

std::string Locale::local_datetime(time_t epoch, std::string_view format) const {
    const char* tz = std::getenv("TZ");
    // A TZ that is set but empty counts as unset, and the system zone is used.
    if (tz && *tz) return data_->datetime(static_cast<double>(epoch), format, tz);
    return data_->datetime(static_cast<double>(epoch), format, system_time_zone());
}

int Locale::current_year() {
    time_t now = ::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    return t.tm_year + 1900;
}

std::string Locale::get_locale_name(std::optional<std::string> tag, bool in_own_tongue) const {
    // A value that normalises to no tag is looked up as given; if no name is known for it, that
    // same text is returned.
    std::string t = tag ? normalize_tag(*tag).value_or(*tag) : tag_;
    std::string name = data_->display_name(t, in_own_tongue);
    return name.empty() ? t : name;
}

std::string Locale::output_orvane_error(std::string_view position) const {
    std::string text = "[ERROR in phrase at " + std::string(position) + "]";
    switch (context_) {
        // The position is the caller's text, so it is escaped before it goes into the markup.
        case OutputContext::Html: return "<span class=\"orvane-error\">" + Encoder::Tiny::safe_html_encode_str(text) + "</span>";
        case OutputContext::Ansi: return "\x1b[1;31m" + text + "\x1b[0m";
        default: return text;
    }
}

std::vector<Locale::LocaleRecord> Locale::get_locales() {
    std::vector<LocaleRecord> out;
    auto base = LocaleData::for_tag(BASE_TAG);
    for (const std::string& tag : list_available_locales()) {
        LocaleRecord r;
        r.locale = tag;
        r.name = base->display_name(tag, false);
        r.local_name = LocaleData::for_tag(tag)->display_name(tag, true);
        // The order matters: name is filled first, then local_name falls back to it, so neither is
        // left empty.
        if (r.name.empty()) r.name = tag;
        if (r.local_name.empty()) r.local_name = r.name;
        r.direction = orientation(tag) == RTL ? "rtl" : "ltr";
        out.push_back(std::move(r));
    }
    return out;
}

const std::set<std::string>& Locale::builtin_allow_list() {
    static const std::set<std::string> names{
        "asis",          "boolean",       "comment",       "convert",         "datetime",     "format_bytes",
        "is_defined",    "is_future",     "join",          "list_and",        "list_and_quoted", "list_or",
        "list_or_quoted", "numerate",     "numf",          "output",          "output_abbr",  "output_acronym",
        "output_amp",    "output_asis",   "output_attr",   "output_block",    "output_chr",   "output_class",
        "output_em",     "output_img",    "output_inline", "output_nbsp",     "output_strong", "output_sub",
        "output_sup",    "output_underline", "output_url", "quant",
    };
    return names;
}

// Returned by reference so that callers can set or clear it. make reads it once per handle; for an
// existing handle use set_output_context.
std::optional<Locale::OutputContext>& Locale::default_output_context() {
    static std::optional<OutputContext> c;
    return c;
}

// ---- The user and the server ----

const Json& Locale::user_data() {
    State& s = state();
    start_process(s);
    return s.user_data;
}

void Locale::set_user_data(Json data) {
    State& s = state();
    // The first-time load has to happen before the assignment; otherwise a later get_handle would
    // run it and could overwrite the data given here.
    start_process(s);
    // Anything but an object is replaced by an empty one, which keeps user_data indexable by key.
    s.user_data = data.is_object() ? std::move(data) : Json::object();
}

namespace {
// The account whose locale is read and saved: the panel's REMOTE_USER, else
// the effective user.
std::optional<std::string> current_user() {
    if (App::is_orvane() || App::is_webmail() || App::is_overdesk())
        if (const char* ru = std::getenv("REMOTE_USER"); ru && is_safe_user_name(ru)) return std::string(ru);
    // Next comes the USER field of the loaded record, then root by its id, then the name of the
    // effective user. Names from outside are checked, because the result selects the file to read
    // or write.
    std::string me = string_field(state().user_data, "USER");
    if (!me.empty() && is_safe_user_name(me)) return me;
    if (::geteuid() == 0) return std::string(kServerAccount);
    if (auto name = PwCache::getusername(::geteuid()); name && is_safe_user_name(*name)) return name;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> Locale::get_user_locale() {
    if (std::string l = string_field(user_data(), "LOCALE"); !l.empty()) return l;
    auto user = current_user();
    if (!user) return std::nullopt;
    try {
        // The read is limited to 256, ample for one tag, and does not follow a link.
        if (auto text = LoadFile::load_nofollow_if_exists(ConfigFiles::user_locale_file(*user), 0, 256)) {
            std::string tag = StringFunc::Trim::ws_trim(*text);
            if (auto t = normalize_tag(tag)) return t;
        }
    } catch (const std::exception& e) {
        Debug::log_warn("The saved locale of “" + *user + "” cannot be read: " + get_string(e));
    }
    return std::nullopt;
}

void Locale::set_user_locale(std::string_view value) {
    auto tag = normalize_tag(value);
    // Refused before any directory or file is touched, so an unknown tag changes nothing.
    if (!tag || !orvane_is_valid_locale(*tag)) {
        std::string text;
        // Rendering the message needs a handle and may itself throw, for instance when the
        // database is not installed. The English text then stands in, and the caller still gets
        // InvalidParameter.
        try {
            text = lh()->maketext("“[_1]” is not a known locale.", {std::string(value.substr(0, 100))});
        } catch (const std::exception&) {
            text = "“" + std::string(value.substr(0, 100)) + "” is not a known locale.";
        }
        throw_raw("InvalidParameter", text);
    }
    if (is_default_tag(*tag)) *tag = BASE_TAG;
    auto user = current_user();
    if (!user) throw_raw("UserNotFound", "The current user has no name to save a locale for.");
    std::string path = ConfigFiles::user_locale_file(*user);
    std::string dir = path.substr(0, path.rfind('/'));
    // Creates the last directory level alone; one that already exists is fine.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw_exception("IO::DirectoryCreateError", {{"path", dir}, {"error", errno}});
    FileUtils::Write::overwrite(path, *tag + "\n", {.mode = 0644});
    State& s = state();
    // Updated after the write, so a failed save leaves the memory copy as it was. The next
    // get_handle then chooses this tag unless a session cookie names another.
    s.user_data["LOCALE"] = *tag;
}

std::optional<std::string> Locale::get_server_locale() {
    if (const char* env = std::getenv("ORVANE_SERVER_LOCALE")) {
        std::string_view v(env);
        // A rejected value ends the search: the configuration and the file are not consulted, and
        // candidate_tags ends up with the base tag.
        if (v.find_first_of(kServerLocaleForbidden) != std::string_view::npos) return std::nullopt;
        return std::string(v);
    }
    if (auto v = main_config_value("server_locale")) return v;
    State& s = state();
    if (!s.server_file_value) {
        // Marked as consulted before the read, so a file that fails is warned about once and not
        // retried.
        s.server_file_value = std::optional<std::string>();
        std::string path = ConfigFiles::server_locale_file();
        try {
            if (auto text = LoadFile::load_if_exists(path, 0, kServerLocaleFileLimit)) {
                std::string tag = StringFunc::Trim::ws_trim(*text);
                if (!tag.empty()) s.server_file_value = tag;
            }
        } catch (const std::exception& e) {
            Debug::log_warn("The server locale file “" + path + "” cannot be read: " + get_string(e));
        }
    }
    if (*s.server_file_value) return *s.server_file_value;
    return std::string(kDefaultServerLocale);
}

// Looks in the main configuration alone; unlike get_server_locale it has no environment, file or
// default to fall back on.
std::optional<std::string> Locale::get_locale_for_user_orvane() {
    if (auto v = main_config_value("orvane_locale")) return v;
    return main_config_value("server_locale");
}

// ---- Remote-call surface ----

Json Locale::api2_get_user_locale() { return Json{{"locale", get_user_locale().value_or(lh()->get_language_tag())}}; }

Json Locale::api2_get_user_locale_name() {
    auto h = lh();
    // Without a saved locale, the shared handle's own tag is named.
    std::string tag = get_user_locale().value_or(h->get_language_tag());
    return Json{{"name", h->get_locale_name(tag)}};
}

Json Locale::api2_get_locale_name(const Json& args) {
    auto h = lh();
    std::string tag = args.is_object() ? string_field(args, "locale") : std::string();
    // An absent or empty "locale" becomes nullopt, which makes get_locale_name use the handle's
    // own tag.
    return Json{{"name", h->get_locale_name(tag.empty() ? std::nullopt : std::optional<std::string>(tag))}};
}

Json Locale::api2_get_encoding() { return Json{{"encoding", lh()->encoding()}}; }

Json Locale::api2_numf(const Json& args) {
    double n = 0;
    int places = 3;
    if (args.is_object()) {
        if (auto it = args.find("number"); it != args.end()) {
            if (it->is_number()) n = it->get<double>();
            else if (it->is_string()) n = std::strtod(it->get<std::string>().c_str(), nullptr);
        }
        // A value that is not an integer is ignored and the default of 3 places stays.
        if (auto it = args.find("max_decimal_places"); it != args.end() && it->is_number_integer())
            places = it->get<int>();
    }
    return Json{{"numf", lh()->numf(n, places)}};
}

Json Locale::api2_get_html_dir_attr() { return Json{{"dir", lh()->is_rtl() ? "rtl" : "ltr"}}; }

}  // namespace Orvane
