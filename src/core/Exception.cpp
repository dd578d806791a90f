// Exception objects: creation, message resolution, text forms.
//
// Contents:
//   1. Process-wide settings and the creation marker
//   2. The registry of classes by type name
//   3. create / new
//   4. Message resolution and text forms
//   5. Metadata, identifier, trace
//   6. get_string
#include "core/Exception.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/random.h>

#include <cstring>
#include <map>

#include "core/ErrnoGuard.hpp"
#include "core/LoadModule.hpp"
#include "core/Logger.hpp"
#include "core/Regex.hpp"
#include "core/StackTrace.hpp"
#include "core/Text.hpp"

namespace Orvane {

// ---------------------------------------------------------------------------
// 1. Process-wide settings and the creation marker
// ---------------------------------------------------------------------------
namespace {

// A counter rather than a flag, so that suppressors can nest: traces come back when the last one
// is destroyed.
int g_suppress_stack_traces = 0;

// The type and arguments of the creation now under way, empty when none.
std::optional<std::pair<std::string, std::string>>& in_exception_creation() {
    static std::optional<std::pair<std::string, std::string>> marker;
    return marker;
}

// An argument's description stops after about this many bytes: the
// arguments may hold a whole input (the text a parser failed on), and every
// creation describes them, so a full copy or dump would cost a multiple of
// the input's size each time.
constexpr size_t kDescriptionLimit = 256;

// Appends `s` as a JSON string, cut to what is left of `limit`; false
// when it was cut, the cut marked with the full size.
bool describe_text(std::string_view s, std::string& out, size_t limit, bool quoted) {
    // The limit applies to the whole of `out`, not to this string. With 10 bytes already written
    // and a limit of 266, a string of 1000 bytes shows its first 256 and then "... (1000 bytes)".
    // The subtraction is guarded because `out` may already be past the limit, where an unsigned
    // difference would wrap to a huge number.
    const size_t room = limit > out.size() ? limit - out.size() : 0;
    const bool whole = s.size() <= room;
    std::string_view shown = whole ? s : s.substr(0, room);
    // The cut counts bytes and may split a UTF-8 character. With the replace handler, dump() puts
    // a replacement character there; its default handler would throw while an error is being
    // described.
    if (quoted) out += Json(std::string(shown)).dump(-1, ' ', false, Json::error_handler_t::replace);
    else out += shown;
    if (!whole) out += "... (" + std::to_string(s.size()) + " bytes)";
    return whole;
}

// Appends the JSON text of `v`, stopping where `out` reaches `limit`
// ("..." marks the cut); nothing beyond that is serialised. False when cut.
bool describe_json(const Json& v, std::string& out, size_t limit) {
    if (out.size() >= limit) {
        out += "...";
        return false;
    }
    switch (v.type()) {
        case Json::value_t::string: return describe_text(v.get_ref<const std::string&>(), out, limit, true);
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& e : v) {
                if (!first) out += ',';
                first = false;
                // A cut ends the whole walk: false passes up through the enclosing levels, which
                // add no closing bracket, so a shortened description is not valid JSON.
                if (!describe_json(e, out, limit)) return false;
            }
            out += ']';
            return true;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ',';
                first = false;
                if (!describe_text(k, out, limit, true)) return false;
                out += ':';
                if (!describe_json(e, out, limit)) return false;
            }
            out += '}';
            return true;
        }
        // Only the size of binary data is shown, so its content adds nothing to the length of the
        // description.
        case Json::value_t::binary: out += "(" + std::to_string(v.get_binary().size()) + " bytes)"; return true;
        default: out += v.dump(); return true;
    }
}

std::string describe_args(const std::vector<Exception::Arg>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ", ";
        // Each argument gets its own allowance counted from the present end of the text, so a long
        // first argument does not use up the room of the next one.
        const size_t limit = out.size() + kDescriptionLimit;
        if (std::holds_alternative<std::monostate>(a)) out += "undef";
        else if (auto* s = std::get_if<std::string>(&a)) describe_text(*s, out, limit, false);
        else if (auto* j = std::get_if<Json>(&a)) describe_json(*j, out, limit);
        else out += "(message)";
    }
    return out;
}

// Holds the creation marker for one create() call and clears it on the way out.
class CreationMarker {
public:
    // Must be built before the arguments are moved on, since it describes them. When it throws for
    // a nested creation its destructor does not run, because the object was never completed; the
    // outer creation's marker therefore stays in place until the outer call ends.
    CreationMarker(std::string_view type, const std::vector<Exception::Arg>& args) {
        auto& marker = in_exception_creation();
        if (marker) {
            // A PlainError is used because creating another Exception here would meet the same
            // marker again.
            throw PlainError(StackTrace::safe_longmess(
                "Exception creation inside exception creation: could not create \"" + std::string(type) + "\" (" +
                describe_args(args) + ") while creating \"" + marker->first + "\" (" + marker->second + ")"));
        }
        marker.emplace(std::string(type), describe_args(args));
    }
    ~CreationMarker() { in_exception_creation().reset(); }
    CreationMarker(const CreationMarker&) = delete;
    CreationMarker& operator=(const CreationMarker&) = delete;
};

// Built-in lookups use the base class's full name but the other classes' names without the prefix.
// class_name() puts the prefix back, so "ProcessFailed::Error" is shown as
// "Orvane::Exception::ProcessFailed::Error".
constexpr std::string_view kBase = "Orvane::Exception";
constexpr std::string_view kPrefix = "Orvane::Exception::";

}  // namespace

bool Exception::creation_in_progress() { return in_exception_creation().has_value(); }

bool& Exception::LOCALIZE_STRINGS() {
    static bool on = true;
    return on;
}

// Affects only exceptions initialised while the suppressor lives. One that is created earlier
// keeps its trace, and one created under it stays without a trace afterwards.
Exception::StackTraceSuppressor::StackTraceSuppressor() { ++g_suppress_stack_traces; }
Exception::StackTraceSuppressor::~StackTraceSuppressor() { --g_suppress_stack_traces; }
std::unique_ptr<Exception::StackTraceSuppressor> Exception::get_stack_trace_suppressor() {
    return std::make_unique<StackTraceSuppressor>();
}

// ---------------------------------------------------------------------------
// 2. The registry of classes by type name
// ---------------------------------------------------------------------------
namespace {

struct TypeEntry {
    // The next type name that is_a() looks up on its way to the base; an empty name ends the walk.
    std::string parent;
    Exception::Factory factory;
};

// A function-local static exists from its first use, so types can be registered during static
// initialisation in any order. The transparent comparison lets a string_view be looked up without
// building a string.
std::map<std::string, TypeEntry, std::less<>>& registry() {
    static std::map<std::string, TypeEntry, std::less<>> table;
    return table;
}

void ensure_registered();

std::string_view relative_type(std::string_view type) {
    if (type.starts_with(kPrefix)) return type.substr(kPrefix.size());
    return type;
}

}  // namespace

// Registering a name a second time replaces its parent and factory.
void Exception::register_type(std::string type, std::string parent, Factory factory) {
    registry()[std::move(type)] = TypeEntry{std::move(parent), std::move(factory)};
}

bool Exception::is_known_type(std::string_view type) {
    ensure_registered();
    return registry().count(type == kBase ? kBase : relative_type(type)) > 0;
}

// Registers the built-in classes (ExceptionTypes.cpp).
void register_builtin_exception_types();

namespace {
void ensure_registered() {
    // The static's initialiser runs the registration once, on first need. The registration must
    // not call back into this function, since re-entering the initialisation of a local static is
    // undefined behaviour.
    static bool done = (register_builtin_exception_types(), true);
    (void)done;
}

}  // namespace

// ---------------------------------------------------------------------------
// 3. create / new
// ---------------------------------------------------------------------------
Exception::Ptr Exception::create(std::string_view type, Json metadata) {
    // The metadata is passed on even when it is empty. With no text or message in front of it,
    // initialize() takes the wording from default_phrase().
    std::vector<Arg> args;
    args.emplace_back(std::move(metadata));
    return create_args(type, std::move(args));
}

Exception::Ptr Exception::create(std::string_view type, std::string tmpl, std::vector<std::string> targs,
                                 Json metadata) {
    std::vector<Arg> args;
    args.emplace_back(std::move(tmpl));
    // The template's values travel as one JSON list behind the text, where initialize() looks for
    // them. The conversion of pairs in create_args() examines only the first argument, so it does
    // not mistake this list for metadata.
    if (!targs.empty()) args.emplace_back(Json(std::move(targs)));
    if (!metadata.empty()) args.emplace_back(std::move(metadata));
    return create_args(type, std::move(args));
}

Exception::Ptr Exception::create(std::string_view type, std::shared_ptr<ExceptionMessage> message, Json metadata) {
    std::vector<Arg> args;
    args.emplace_back(std::move(message));
    if (!metadata.empty()) args.emplace_back(std::move(metadata));
    return create_args(type, std::move(args));
}

Exception::Ptr Exception::create_raw(std::string_view type, std::string text, Json metadata) {
    // A type that itself names a raw message class is a caller's mistake.
    if (type.starts_with("ExceptionMessage")) throw PlainError("create_raw: refused type \"" + std::string(type) + "\"");
    // The text goes in as a finished message object and not as a template, so initialize() stores
    // it without looking for placeholder values.
    return create(type, std::make_shared<ExceptionMessage::Raw>(std::move(text)), std::move(metadata));
}

Exception::Ptr Exception::create_args(std::string_view type, std::vector<Arg> args) {
    // Held until this function returns or throws, so the factory, initialize() and
    // default_phrase() all run under it. Code reached from them must not call create() for another
    // exception.
    CreationMarker marker(type, args);

    // Accepts words joined by "::", such as "ProcessFailed::Error"; an empty name or a single
    // colon as in "A:B" is refused.
    static const Regex kTypeName(R"(\A[A-Za-z0-9_]+(?:\:\:[A-Za-z0-9_]+)*\z)");
    if (!kTypeName.matches(type)) throw PlainError("Invalid exception type name \"" + std::string(type) + "\"");

    ensure_registered();
    // The name is looked up as given. Unlike revive() and is_known_type(), this path does not
    // strip a leading "Orvane::Exception::".
    std::string_view rel = type == kBase ? kBase : type;
    auto it = registry().find(rel);
    if (it == registry().end()) {
        std::string module = type == kBase ? std::string(kBase) : std::string(kPrefix) + std::string(type);
        // Relies on the built-in registration having entered the base class. The object is filled
        // through initialize() directly, because create() would be a nested creation under the
        // marker.
        Ptr e = registry().find(kBase)->second.factory();
        std::vector<Arg> raw;
        raw.emplace_back(std::shared_ptr<ExceptionMessage>(std::make_shared<ExceptionMessage::Raw>(
            "The system failed to load the module “" + module + "”: " + LoadModule::Utils::not_found_text(module) + ".")));
        e->initialize(std::move(raw));
        // Leaves the function by throwing, so the code below can use `it` as a found entry.
        e->rethrow();
    }

    // A first argument that is a list of pairs is the metadata.
    if (!args.empty()) {
        if (auto* j = std::get_if<Json>(&args.front()); j && j->is_array() && j->size() > 1) {
            Json map = Json::object();
            // ["file", "a", "line", 7] becomes {"file": "a", "line": 7}. The condition i + 1 <
            // size means that an odd last element is dropped, and a repeated key keeps its last
            // value.
            for (size_t i = 0; i + 1 < j->size(); i += 2) map[Text::to_text((*j)[i])] = (*j)[i + 1];
            *j = std::move(map);
        }
    }

    Ptr e = it->second.factory();
    // Set before initialize(), which may ask default_phrase() for wording that depends on the
    // type.
    e->type_ = std::string(rel);
    e->initialize(std::move(args));
    return e;
}

// Rebuilds an exception from its stored parts. The text becomes a raw message, so it is neither
// translated again nor searched for placeholders, and a given identifier is kept. The creation
// marker is not involved, so this may run during a create().
Exception::Ptr Exception::revive(std::string_view type, Json metadata, std::string message_text, std::string id) {
    ensure_registered();
    std::string_view rel = type == kBase ? kBase : relative_type(type);
    auto it = registry().find(rel);
    // A type this process does not know falls back to the base class instead of failing; the
    // object then carries the base's type name.
    if (it == registry().end()) it = registry().find(kBase);
    Ptr e = it->second.factory();
    e->type_ = it->first;
    std::vector<Arg> args;
    args.emplace_back(std::shared_ptr<ExceptionMessage>(std::make_shared<ExceptionMessage::Raw>(std::move(message_text))));
    if (metadata.is_object()) args.emplace_back(std::move(metadata));
    e->initialize(std::move(args));
    if (!id.empty()) e->set_id(std::move(id));
    return e;
}

// Sorts the arguments into metadata, trace and message, in that order. Metadata comes first
// because the trace setting is read from it and default_phrase() may build its wording from it. A
// message object or text at the front is explicit; otherwise the class supplies the phrase.
// Whatever ends up as a template must be non-empty, or a base exception reporting its absence is
// thrown instead.
void Exception::initialize(std::vector<Arg> args) {
    // Undefined arguments are dropped.
    std::erase_if(args, [](const Arg& a) {
        if (std::holds_alternative<std::monostate>(a)) return true;
        if (auto* j = std::get_if<Json>(&a)) return j->is_null();
        return false;
    });

    // A final map is the metadata. (A single map argument counts too.)
    if (!args.empty()) {
        // Only a map in last place counts. It is removed from the arguments so that the message
        // steps below do not see it.
        if (auto* j = std::get_if<Json>(&args.back()); j && j->is_object()) {
            metadata_ = std::move(*j);
            args.pop_back();
        }
    }

    // Trace.
    if (auto it = metadata_.find("longmess"); it != metadata_.end() && !it->is_null()) {
        // A true value replaces the captured trace with the caller's text; a false one suppresses
        // the trace. The key is erased in both cases, so it does not appear among the metadata. A
        // null value is ignored and leaves the normal choice to the suppressor count.
        if (Text::truthy(*it)) longmess_text_ = Text::to_text(*it);
        else trace_suppressed_ = true;
        metadata_.erase(it);
    } else if (g_suppress_stack_traces > 0) {
        trace_suppressed_ = true;
    } else {
        capture_trace();
    }

    size_t consumed = 0;
    if (!args.empty() && std::holds_alternative<std::shared_ptr<ExceptionMessage>>(args.front())) {
        message_ = std::get<std::shared_ptr<ExceptionMessage>>(args.front());
        consumed = 1;
    } else if (!args.empty() && std::holds_alternative<std::string>(args.front())) {
        // Element 0 of this list is the template and the rest are its values: "Could not open
        // [_1]" with ["a.txt"] gives two elements. message() splits them apart the same way.
        mt_args_.push_back(std::get<std::string>(args.front()));
        consumed = 1;
        if (args.size() > 1) {
            if (auto* j = std::get_if<Json>(&args[1]); j && j->is_array()) {
                for (const Json& v : *j) mt_args_.push_back(Text::to_text(v));
                consumed = 2;
            }
        }
    } else {
        Json orig = Json::array();
        if (!args.empty()) {
            // Undefined arguments were dropped and messages and texts went to the branches above,
            // so the front can only be JSON and std::get does not throw.
            orig = std::get<Json>(args.front());
            consumed = 1;
        }
        if (needs_explicit_message()) refuse_missing_message();
        // Remembering the arguments marks the wording as a default one, which
        // rebuild_default_phrase() may build again after the metadata changes.
        orig_mt_args_ = orig;
        auto phrase = default_phrase(orig);
        if (phrase) {
            if (auto* ls = std::get_if<LocaleString>(&*phrase)) {
                mt_args_ = ls->to_list();
            } else {
                message_ = std::make_shared<ExceptionMessage::Raw>(std::get<std::string>(*phrase));
                return;
            }
        }
    }

    // Any further plain text is a stray argument.
    std::vector<std::string> stray;
    for (size_t i = consumed; i < args.size(); ++i)
        if (auto* s = std::get_if<std::string>(&args[i])) stray.push_back(*s);
    if (!stray.empty()) {
        // Built directly: the intended error, not a nested-creation report.
        auto base = registry().find(kBase)->second.factory();
        base->message_ = std::make_shared<ExceptionMessage::Raw>("Orvane::Exception: stray arguments: " +
                                                                 Text::join(stray, " "));
        base->capture_trace();
        base->rethrow();
    }
    // A message object needs no template, so only the template path is checked. The error is built
    // from the base factory with its message set directly, which avoids running this check on
    // itself.
    if (!message_ && (mt_args_.empty() || mt_args_.front().empty())) {
        auto base = registry().find(kBase)->second.factory();
        base->message_ = std::make_shared<ExceptionMessage::Raw>("Orvane::Exception: no message template given for \"" +
                                                                 class_name() + "\"");
        base->capture_trace();
        base->rethrow();
    }
}

std::optional<LocaleString> meta_phrase_for(const Exception& e, std::string_view type,
                                            const std::function<std::string(std::string_view)>& text_of);

// Phrases made from metadata come first. They read values through meta_text(), so an integer
// "error" value reaches them as system error text; a type without such a phrase gets the general
// sentence.
std::optional<Exception::Phrase> Exception::default_phrase(const Json&) const {
    if (auto p = meta_phrase_for(*this, type_, [this](std::string_view k) { return meta_text(k); })) return *p;
    return LocaleString("An error of the type “[_1]” occurred.", {class_name()});
}

void Exception::refuse_missing_message() const {
    throw PlainError("The exception class \"" + class_name() + "\" needs an explicit message.");
}

// Brings default wording in line with changed metadata. An explicit message has no stored
// arguments and is left alone.
void Exception::rebuild_default_phrase() {
    if (!orig_mt_args_) return;
    auto phrase = default_phrase(*orig_mt_args_);
    if (!phrase) return;
    if (auto* ls = std::get_if<LocaleString>(&*phrase)) {
        mt_args_ = ls->to_list();
        // message() returns the stored object as long as there is one, so the old one must go
        // before the new template can be rendered.
        message_.reset();
    } else {
        message_ = std::make_shared<ExceptionMessage::Raw>(std::get<std::string>(*phrase));
    }
    forget_cached_text();
}

// Records a copy before throwing, which gives last_thrown() something to return even when no
// handler has made the exception current.
void Exception::rethrow() const {
    detail::keep_thrown(*this);
    throw *this;
}

namespace {
// The last error thrown: an exception object (copied, since the thrown one
// is a copy of the one it was thrown from) or a plain error.
struct LastThrown {
    Exception::Ptr object;
    std::exception_ptr plain;
};
LastThrown& last_thrown_slot() noexcept {
    // Kept per thread, so an error thrown in one thread does not replace what another thread last
    // threw.
    thread_local LastThrown slot;
    return slot;
}
}  // namespace

// The clone is made before the slot is overwritten. If cloning fails, the slot is emptied, because
// keeping its old content would report an earlier error as the last one.
void detail::keep_thrown(const Exception& error) noexcept {
    try {
        last_thrown_slot() = {error.clone(), nullptr};
    } catch (...) {
        last_thrown_slot() = {};
    }
}

std::exception_ptr last_thrown() noexcept {
    // Copied out of the slot on purpose: rethrow() calls keep_thrown(), which replaces the slot's
    // content. With a mere reference, the object could be destroyed while it is still being
    // thrown.
    LastThrown kept = last_thrown_slot();
    if (!kept.object) return kept.plain;
    try {
        // Throwing and catching at once turns the kept object into an exception_ptr of the type
        // its own rethrow() throws.
        kept.object->rethrow();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;  // not reached: rethrow always throws
}

PlainError::PlainError(const std::string& what) : std::runtime_error(what) {
    // make_exception_ptr stores a copy, and copying does not run this constructor, so recording
    // the error does not recurse.
    last_thrown_slot() = {nullptr, std::make_exception_ptr(*this)};
}
PlainError::PlainError(const char* what) : std::runtime_error(what) {
    last_thrown_slot() = {nullptr, std::make_exception_ptr(*this)};
}
Exception::Ptr Exception::clone() const { return std::make_shared<Exception>(*this); }

std::string Exception::class_name() const {
    if (type_ == kBase) return std::string(kBase);
    return std::string(kPrefix) + type_;
}

// Walks from the object's own type through the registered parents and compares names. Both forms
// of a name work, with the prefix or without it.
bool Exception::is_a(std::string_view type) const {
    std::string_view want = type == kBase ? kBase : relative_type(type);
    ensure_registered();
    std::string cur = type_;
    // The limit of 32 steps ends the walk even if registered parents form a loop.
    for (int depth = 0; depth < 32 && !cur.empty(); ++depth) {
        if (cur == want) return true;
        auto it = registry().find(cur);
        if (it == registry().end()) break;
        cur = it->second.parent;
    }
    return false;
}

// ---------------------------------------------------------------------------
// 4. Message resolution and text forms
// ---------------------------------------------------------------------------
std::string ExceptionMessage::Raw::convert_localized_to_raw(std::string_view tmpl,
                                                            const std::vector<std::string>& args) {
    // Matches "[_1]" and forms with a method name in front such as "[name,_1]". The closing
    // bracket must follow the digits, so "[quant,_1,error,errors]" is not matched and stays as it
    // is.
    static const Regex kPlaceholder(R"(\[(?:[^_]+,)?_([0-9]+)\])");
    return kPlaceholder.replace_all(tmpl, [&](const Regex::Match& m) {
        std::string_view digits = m.group(1);
        size_t n = 0;
        for (char c : digits) {
            n = n * 10 + static_cast<size_t>(c - '0');
            // Stops as soon as the number exceeds the count of values, so a long run of digits
            // cannot overflow n. With two values, "[_12]" reaches 12 and gives an empty text;
            // "[_0]" gives one too, by the test after the loop.
            if (n > args.size()) return std::string();
        }
        return (n >= 1 && n <= args.size()) ? args[n - 1] : std::string();
    });
}

namespace {
// A phrase the locale cannot render (not in its catalogues, not valid
// bracket notation) still gives the message's text: the raw form, with a
// warning. An exception's text must never fail to render.
std::string render_or_raw(const std::string& tmpl, const std::vector<std::string>& args,
                          const std::function<std::string()>& render) {
    try {
        return render();
    } catch (const std::exception& failure) {
        ErrnoGuard keep;
        try {
            Debug::log_warn("Orvane::ExceptionMessage::Locale: the phrase could not be rendered: " +
                            std::string(failure.what()));
        } catch (...) {
        }
        return ExceptionMessage::Raw::convert_localized_to_raw(tmpl, args);
    }
}
}  // namespace

std::string ExceptionMessage::Locale::to_locale_string() const {
    if (locale_)
        return render_or_raw(raw_string_, mktxt_opts_, [&] { return locale_->makevar(raw_string_, mktxt_opts_); });
    // Without a locale handle the template is filled in directly and not translated.
    return Raw::convert_localized_to_raw(raw_string_, mktxt_opts_);
}
std::string ExceptionMessage::Locale::to_en_string() const {
    if (locale_)
        return render_or_raw(raw_string_, mktxt_opts_, [&] { return locale_->makethis_base(raw_string_, mktxt_opts_); });
    return Raw::convert_localized_to_raw(raw_string_, mktxt_opts_);
}
std::string ExceptionMessage::Locale::to_string() const {
    // Two equal texts are given once, as when the locale is English; otherwise the localised text
    // comes first and the English one follows on its own line.
    std::string loc = to_locale_string();
    std::string en = to_en_string();
    return loc == en ? loc : loc + "\n" + en;
}
std::string ExceptionMessage::Locale::get_language_tag() const {
    return locale_ ? locale_->get_language_tag() : std::string("en");
}

namespace {
// Set while a failed locale look-up is being reported, so that the report's
// own rendering cannot ask the failing locale again.
bool g_reporting_locale_failure = false;
}  // namespace

// Builds the message object on first request and keeps it. The kept object may be the raw
// fallback, so a locale that becomes available later does not change this exception unless its
// default phrase is rebuilt.
std::shared_ptr<const ExceptionMessage> Exception::message() const {
    if (!message_) {
        // Loading a locale can change errno, which the code handling this exception may still want
        // to read.
        ErrnoGuard keep;
        std::vector<std::string> rest;
        if (mt_args_.size() > 1) rest.assign(mt_args_.begin() + 1, mt_args_.end());
        std::string tmpl = mt_args_.empty() ? std::string() : mt_args_.front();
        if (LOCALIZE_STRINGS() && !g_reporting_locale_failure) {
            try {
                message_ = std::make_shared<ExceptionMessage::Locale>(tmpl, rest, LocaleHandle::get_handle());
            } catch (const std::exception& failure) {
                // get_string() below may render another Exception, whose message() would ask for
                // the locale again. While the flag is up that call takes the raw path, which ends
                // the recursion.
                g_reporting_locale_failure = true;
                try {
                    Debug::log_warn_no_backtrace("Orvane::ExceptionMessage::Locale: the locale is not available: " +
                                    get_string(failure));
                } catch (...) {
                }
                // Reached even when the logging fails, because the inner catch swallows that
                // error; otherwise localisation would stay off for the rest of the process.
                g_reporting_locale_failure = false;
            }
        }
        if (!message_)
            message_ = std::make_shared<ExceptionMessage::Raw>(ExceptionMessage::Raw::convert_localized_to_raw(tmpl, rest));
    }
    return message_;
}

namespace {
enum Mode { kLocale = 0, kEnglish = 1, kBoth = 2 };

std::string render_with(const ExceptionMessage& m, int mode) {
    switch (mode) {
        case kLocale: return m.to_locale_string();
        case kEnglish: return m.to_en_string();
        default: return m.to_string();
    }
}
}  // namespace

namespace {
// The locale of auxiliary rendering, looked up once per process.
std::shared_ptr<const LocaleHandle> auxiliary_locale() {
    // A failed look-up is kept as null and not tried again. Catching inside the initialiser
    // matters: if it threw, the static would count as uninitialised and the next call would repeat
    // the look-up.
    static const std::shared_ptr<const LocaleHandle> loc = []() -> std::shared_ptr<const LocaleHandle> {
        try {
            return LocaleHandle::get_handle();
        } catch (...) {
            return nullptr;
        }
    }();
    return loc;
}
}  // namespace

// Gives an empty text without auxiliaries, so callers can append the result unconditionally.
// Otherwise it starts with a line break, then the introduction, then the auxiliaries on lines of
// their own.
std::string Exception::render_auxiliaries(int mode) const {
    if (auxiliaries_.empty()) return {};
    std::string out = "\n";
    static constexpr const char* kIntro = "The system also encountered [quant,_1,additional error,additional errors]:";
    std::vector<std::string> count{std::to_string(auxiliaries_.size())};
    auto loc = auxiliary_locale();
    std::string intro;
    if (loc) {
        try {
            intro = mode != kEnglish ? loc->makevar(kIntro, count) : loc->makethis_base(kIntro, count);
        } catch (const std::exception& failure) {
            ErrnoGuard keep;
            try {
                Debug::log_warn("Orvane::Exception: the auxiliary errors' introduction could not be rendered: " +
                                std::string(failure.what()));
            } catch (...) {
            }
            // Clears only the local pointer, which selects the spelled-out introduction below; the
            // shared handle stays available to later calls.
            loc = nullptr;
        }
    }
    if (loc) {
        out += intro;
    } else {
        // Without a catalogue the quantity bracket would stay literal; spell it out.
        out += auxiliaries_.size() == 1 ? "The system also encountered 1 additional error:"
                                        : "The system also encountered " + count.front() + " additional errors:";
    }
    for (const Auxiliary& a : auxiliaries_) {
        out += "\n";
        if (auto* p = std::get_if<Ptr>(&a)) {
            if (!*p) continue;
            // The forms with an identifier are used, so a nested error shows its own "(XID ...)"
            // even when the outer text was requested without one.
            out += mode == kLocale ? (*p)->to_locale_string() : mode == kEnglish ? (*p)->to_en_string() : (*p)->to_string();
        } else {
            out += std::get<std::string>(a);
        }
    }
    return out;
}

std::string Exception::to_locale_string_no_id() const { return render_with(*message(), kLocale) + render_auxiliaries(kLocale); }
std::string Exception::to_en_string_no_id() const { return render_with(*message(), kEnglish) + render_auxiliaries(kEnglish); }
std::string Exception::to_string_no_id() const {
    std::string loc = to_locale_string_no_id();
    // The English form is rendered only for another language, and it is added only if it differs.
    // Auxiliaries are part of both texts, so they can appear once in each language.
    if (message()->get_language_tag() != "en") {
        std::string en = to_en_string_no_id();
        if (en != loc) return loc + "\n" + en;
    }
    return loc;
}

namespace {
std::string id_prefix(const std::string& id) { return "(XID " + id + ") "; }
}  // namespace

std::string Exception::to_string() const { return id_prefix(id()) + to_string_no_id(); }
std::string Exception::to_en_string() const { return id_prefix(id()) + to_en_string_no_id(); }
std::string Exception::to_locale_string() const { return id_prefix(id()) + to_locale_string_no_id(); }

std::string Exception::stringify() const {
    std::string text = to_string();
    if (text.empty()) text = "(no message)";
    std::string out = class_name() + "/" + text;
    if (has_trace()) out += "\n" + longmess();
    return out;
}

// Lets an exception be stored as a JSON value; it becomes its full text including the identifier,
// not an object with its metadata.
void to_json(Json& j, const Exception& e) { j = e.to_string(); }

// A change to anything that shows in the text has to call this, because what() returns the stored
// text for as long as there is one.
void Exception::forget_cached_text() const { what_cache_.reset(); }

// The text is stored because the caller receives a bare pointer, which must outlive this call. It
// is valid until the exception is destroyed or its cached text is dropped, as by set() or
// set_id(). Rendering can throw, for example when no random bytes are available, hence the fixed
// text for that case.
const char* Exception::what() const noexcept {
    try {
        if (!what_cache_) what_cache_ = std::make_shared<std::string>(to_string());
        return what_cache_->c_str();
    } catch (...) {
        return "Orvane::Exception (text unavailable)";
    }
}

// ---------------------------------------------------------------------------
// 5. Metadata, identifier, trace
// ---------------------------------------------------------------------------
Exception& Exception::set(const std::string& key, Json value) {
    metadata_[key] = std::move(value);
    // Default wording may quote the value just stored, so this must come after the assignment.
    rebuild_default_phrase();
    forget_cached_text();
    return *this;
}

// A missing key and a key holding null look the same here; has() tells them apart. The value comes
// back unmasked, unlike in get_all_metadata().
Json Exception::get(std::string_view key) const {
    auto it = metadata_.find(key);
    return it == metadata_.end() ? Json() : *it;
}

bool Exception::has(std::string_view key) const { return metadata_.contains(key); }

Json Exception::get_all_metadata() const { return StackTrace::mask_sensitive(metadata_); }

std::string Exception::meta_text(std::string_view key) const {
    Json v = get(key);
    // An integer under "error" is taken as an errno value: 2 reads "No such file or directory" on
    // Linux. Under other keys the number itself is shown.
    if (key == "error" && v.is_number_integer()) return std::strerror(v.get<int>());
    return Text::to_text(v);
}

namespace {
// Fills `buf` from the kernel's random source. A fresh draw for every
// identifier: two processes forked from one parent never share a sequence.
void random_bytes(unsigned char* buf, size_t len) {
    // getrandom may deliver fewer bytes than requested, so the loop continues from where the last
    // call stopped.
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::getrandom(buf + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A PlainError carries no identifier. An Exception here would need one for its own
            // text and come back to this function.
            throw PlainError(std::string("getrandom failed: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
}

constexpr size_t kIdLength = 10;

std::string make_id() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // sizeof counts the terminating null character, so one is subtracted: 26 letters and 10 digits
    // make 36.
    constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
    // Bytes at or above the largest multiple of the alphabet size are drawn
    // again, so that every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    std::string id;
    unsigned char bytes[32];
    while (id.size() < kIdLength) {
        random_bytes(bytes, sizeof bytes);
        for (unsigned char b : bytes) {
            // 256 % 36 is 4, so the limit is 252 and the bytes 252 to 255 are skipped. Without
            // that, the first four characters would come up slightly more often.
            if (b >= kLimit) continue;
            id += kAlphabet[b % kAlphabetSize];
            if (id.size() == kIdLength) break;
        }
    }
    return id;
}
}  // namespace

// Drawn on first use and then kept, so the text forms of one object agree on it. The errno guard
// covers the system call made for the draw.
const std::string& Exception::id() const {
    if (id_.empty()) {
        ErrnoGuard keep;
        id_ = make_id();
    }
    return id_;
}

Exception& Exception::set_id(std::string id) {
    id_ = std::move(id);
    forget_cached_text();
    return *this;
}

// Records at most 64 return addresses and no names. Turning them into text is slower and is left
// to longmess(), so an exception that is caught and dropped does not pay for it.
void Exception::capture_trace() {
    auto frames = std::make_shared<std::vector<void*>>(64);
    int n = ::backtrace(frames->data(), static_cast<int>(frames->size()));
    frames->resize(n > 0 ? static_cast<size_t>(n) : 0);
    frames_ = std::move(frames);
}

bool Exception::has_trace() const { return !trace_suppressed_ && (longmess_text_ || frames_); }

namespace {
// Frames of the exception machinery itself, which a trace leaves out: it
// starts at the caller of the outermost of them.
bool is_exception_frame(std::string_view line) {
    return line.find("Orvane::Exception::") != std::string_view::npos ||
           line.find("Orvane::throw_exception") != std::string_view::npos ||
           line.find("Orvane::throw_raw") != std::string_view::npos ||
           line.find("Orvane::die(") != std::string_view::npos;
}
}  // namespace

// A suppressed trace gives a fixed note, a supplied text comes back as it is, and captured
// addresses are turned into lines only here. Nothing is stored, so repeated calls repeat the work.
std::string Exception::longmess() const {
    if (trace_suppressed_) return "(stack trace suppressed)";
    if (longmess_text_) return *longmess_text_;
    if (!frames_) return {};
    std::vector<std::string> lines = Text::split(StackTrace::symbolize(*frames_), '\n');
    size_t first = 0;
    for (size_t i = 0; i < lines.size() && i < 16; ++i)
        if (is_exception_frame(lines[i])) first = i + 1;
    // Without symbol names, skip the fixed frames of capture, initialise and create.
    if (first == 0) first = std::min<size_t>(3, lines.size());
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    return StackTrace::sanitize_longmess(Text::join(lines, "\n"));
}

Exception& Exception::add_auxiliary_exception(Auxiliary error) {
    auxiliaries_.push_back(std::move(error));
    forget_cached_text();
    return *this;
}

// ---------------------------------------------------------------------------
// 6. get_string
// ---------------------------------------------------------------------------
std::string get_string(const std::exception& error, bool no_id) {
    // Only an Exception has a form without its identifier; for other errors no_id has no effect.
    // If its text cannot be rendered, the class name is returned, so the caller still learns the
    // kind of error.
    if (auto* e = dynamic_cast<const Exception*>(&error)) {
        try {
            return no_id ? e->to_string_no_id() : e->to_string();
        } catch (...) {
            return e->class_name();
        }
    }
    return error.what();
}

std::string get_string(const std::exception_ptr& error, bool no_id) {
    // A null pointer gives an empty text and has to be caught here, since rethrow_exception
    // requires a non-null one.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return get_string(e, no_id);
    } catch (...) {
        return "unknown error";
    }
}

// A JSON string is returned as it is, and an object gives its "message" when that has text.
// Anything else is dumped after masking: {"message": "", "code": 3} therefore comes back as JSON.
// The unnamed flag is ignored because such values have no identifier prefix to leave out.
std::string get_string(const Json& error, bool) {
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object()) {
        auto it = error.find("message");
        if (it != error.end() && Text::to_text(*it) != "") return Text::to_text(*it);
    }
    return StackTrace::mask_sensitive(error).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace Orvane
