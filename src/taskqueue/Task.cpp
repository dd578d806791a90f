#include "taskqueue/Task.hpp"

#include <time.h>

#include <charconv>
#include <limits>

#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/codec/JSON.hpp"
#include "util/Encoder.hpp"

namespace Orvane {
namespace {

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

std::optional<int64_t> parse_digits(std::string_view text) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// A whole number given as a JSON number or as a text of decimal digits.
std::optional<int64_t> whole_number(const Json& value, bool allow_leading_zero) {
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) {
        auto i = value.get<int64_t>();
        if (i < 0) return std::nullopt;
        return i;
    }
    if (!value.is_string()) return std::nullopt;
    static const Regex kDigits(R"(\A\d+\z)");
    static const Regex kNoLeadingZero(R"(\A(?:0|[1-9]\d*)\z)");
    const std::string& s = value.get_ref<const std::string&>();
    if (!(allow_leading_zero ? kDigits : kNoLeadingZero).matches(s)) return std::nullopt;
    return parse_digits(s);
}

const std::vector<const char*>& required_fields() {
    static const std::vector<const char*> k = {"_command", "_argstring", "_args", "_timestamp",
                                               "_uuid",    "_child_timeout", "_retries"};
    return k;
}

std::optional<int64_t> stored_int(const Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) {
        static const Regex kInt(R"(\A-?\d+\z)");
        if (kInt.matches(v.get_ref<const std::string&>())) return parse_digits(v.get_ref<const std::string&>());
    }
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> whole_seconds(const Json& value) {
    auto v = whole_number(value, false);
    if (!v || *v > kMaxSeconds) return std::nullopt;
    return v;
}

bool TaskQueue::Task::is_positive_integer(const Json& value) { return positive_integer(value).has_value(); }

std::optional<int64_t> TaskQueue::Task::positive_integer(const Json& value) {
    auto v = whole_number(value, true);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

bool TaskQueue::Task::is_valid_taskid(std::string_view text) {
    static const Regex kId(R"(\ATQ:[^:]+:\d+\z)");
    return kId.matches(text);
}

Json TaskQueue::Task::checked_userdata(const Json& userdata) {
    if (!userdata.is_object()) throw PlainError("The task's user data must be a map.");
    std::vector<std::string> refs;
    for (auto it = userdata.begin(); it != userdata.end(); ++it)
        if (it->is_object() || it->is_array()) refs.push_back(it.key());
    if (!refs.empty()) throw PlainError("The task's user data may hold no references: " + Text::join(refs, " "));
    return userdata;
}

TaskQueue::Task::Task(const Params& p) {
    if (!p.cmd.is_string()) throw PlainError("A task needs a command line.");
    const std::string& cmd = p.cmd.get_ref<const std::string&>();
    static const Regex kNonSpace(R"(\S)");
    if (!kNonSpace.matches(cmd)) throw PlainError("A task's command line may not be empty.");
    std::string ns = p.nsid.value_or(kDefaultNamespace);
    if (ns.empty() || ns.find(':') != std::string::npos) throw PlainError("Invalid task namespace “" + ns + "”.");
    auto id = positive_integer(p.id);
    if (!id) throw PlainError("Invalid task id “" + Text::to_text(p.id) + "”.");
    uuid_ = "TQ:" + ns + ":" + std::to_string(*id);
    if (p.timeout) {
        auto t = positive_integer(*p.timeout);
        if (!t) throw PlainError("Invalid task time-out “" + Text::to_text(*p.timeout) + "”.");
        child_timeout_ = *t;
    }
    if (p.retries) {
        auto r = positive_integer(*p.retries);
        if (!r) throw PlainError("Invalid task retries “" + Text::to_text(*p.retries) + "”.");
        retries_ = *r;
    }
    userdata_ = std::make_shared<Json>(p.userdata ? checked_userdata(*p.userdata) : Json::object());

    // The command name is the line up to its first run of white space.
    static const Regex kSpace(R"(\s+)");
    if (auto m = kSpace.search(cmd)) {
        command_ = cmd.substr(0, m->start());
        argstring_ = cmd.substr(m->end());
    } else {
        command_ = cmd;
        argstring_ = kDefaultArgstring;
    }
    parse_args();
    timestamp_ = now_seconds();
}

void TaskQueue::Task::parse_args() {
    static const Regex kWord(R"( ( '(?: \\' | [^'] )*' | "(?: \\" | [^"] )*" | \S+ ) )", Regex::Extended);
    static const Regex kLeadQuote(R"(\A['"])");
    static const Regex kTrailQuote(R"(['"]\z)");
    static const Regex kEscapedQuote(R"(\\(['"]))");
    args_.clear();
    for (const auto& m : kWord.search_all(argstring_)) {
        std::string arg(m.group(1));
        if (arg.find_first_of("'\"") != std::string::npos) {
            arg = kLeadQuote.replace_all_literal(arg, "");
            arg = kTrailQuote.replace_all_literal(arg, "");
            arg = kEscapedQuote.replace_all(arg, [](const Regex::Match& q) { return std::string(q.group(1)); });
        }
        args_.push_back(std::move(arg));
    }
}

std::optional<TaskQueue::Task> TaskQueue::Task::reconstitute(const Json& stored) {
    if (stored.is_null()) return std::nullopt;
    if (!stored.is_object()) throw PlainError("A stored task must be a map.");
    for (const char* field : required_fields()) {
        auto it = stored.find(field);
        if (it == stored.end()) throw PlainError(std::string("The stored task lacks the field “") + field + "”.");
        if (it->is_null()) throw PlainError(std::string("The stored task's field “") + field + "” is undefined.");
    }
    if (!stored.contains("_pid") || !stored.contains("_started"))
        throw PlainError("The stored task lacks “_pid” or “_started”.");
    if (!stored["_args"].is_array()) throw PlainError("The stored task's “_args” is not a list.");

    Task t;
    auto text = [&](const char* f) {
        const Json& v = stored[f];
        if (!v.is_string()) throw PlainError(std::string("The stored task's field “") + f + "” is not a text.");
        return v.get<std::string>();
    };
    auto integer = [&](const char* f) {
        auto v = stored_int(stored[f]);
        if (!v) throw PlainError(std::string("The stored task's field “") + f + "” is not a number.");
        return *v;
    };
    auto maybe = [&](const char* f) -> std::optional<int64_t> {
        if (stored[f].is_null()) return std::nullopt;
        auto v = stored_int(stored[f]);
        if (!v) throw PlainError(std::string("The stored task's field “") + f + "” is not a number.");
        return v;
    };
    t.command_ = text("_command");
    t.argstring_ = text("_argstring");
    for (const Json& a : stored["_args"]) {
        if (!a.is_string()) throw PlainError("The stored task's arguments must be texts.");
        t.args_.push_back(a.get<std::string>());
    }
    t.timestamp_ = integer("_timestamp");
    t.uuid_ = text("_uuid");
    t.child_timeout_ = integer("_child_timeout");
    t.retries_ = integer("_retries");
    t.started_ = maybe("_started");
    t.pid_ = maybe("_pid");
    auto ud = stored.find("_userdata");
    t.userdata_ = std::make_shared<Json>(ud != stored.end() && !ud->is_null() ? checked_userdata(*ud) : Json::object());
    auto norm = stored.find("_normalized_full_command");
    if (norm != stored.end() && norm->is_string()) t.normalized_ = norm->get<std::string>();
    return t;
}

TaskQueue::Task TaskQueue::Task::mutate(const MutateParams& p) const {
    Task t = clone();
    if (p.timeout) {
        auto v = positive_integer(*p.timeout);
        if (!v) throw PlainError("Invalid task time-out “" + Text::to_text(*p.timeout) + "”.");
        t.child_timeout_ = *v;
    }
    if (p.retries) {
        auto v = positive_integer(*p.retries);
        if (!v) throw PlainError("Invalid task retries “" + Text::to_text(*p.retries) + "”.");
        t.retries_ = *v;
    }
    if (p.userdata) {
        Json checked = checked_userdata(*p.userdata);
        for (auto it = checked.begin(); it != checked.end(); ++it) (*t.userdata_)[it.key()] = *it;
    }
    return t;
}

std::string TaskQueue::Task::full_command() const {
    return argstring_.empty() ? command_ : command_ + " " + argstring_;
}

const std::string& TaskQueue::Task::normalized_full_command() const {
    if (!normalized_) {
        std::string line = command_;
        for (const auto& a : args_) line += " " + a;
        normalized_ = std::move(line);
    }
    return *normalized_;
}

std::optional<std::string> TaskQueue::Task::get_arg(size_t index) const {
    if (index >= args_.size()) return std::nullopt;
    return args_[index];
}

std::optional<Json> TaskQueue::Task::get_userdata(std::string_view key) const {
    auto it = userdata_->find(key);
    if (it == userdata_->end()) return std::nullopt;
    return *it;
}

void TaskQueue::Task::begin() { started_ = now_seconds(); }

Json TaskQueue::Task::TO_JSON() const {
    Json j = {
        {"_command", command_},
        {"_argstring", argstring_},
        {"_args", args_},
        {"_timestamp", timestamp_},
        {"_uuid", uuid_},
        {"_child_timeout", child_timeout_},
        {"_started", started_ ? Json(*started_) : Json()},
        {"_pid", pid_ ? Json(*pid_) : Json()},
        {"_retries", retries_},
        {"_userdata", *userdata_},
    };
    if (normalized_) j["_normalized_full_command"] = *normalized_;
    return j;
}

// ---- Serializer ----

std::optional<std::vector<Json>> TaskQueue::Serializer::load(std::string_view content) {
    static const Regex kBlank(R"(\A\s*\z)");
    if (kBlank.matches(content)) return std::nullopt;
    // The system's own codec: task arguments are bytes and need not be
    // valid UTF-8, and it reads a large schedule in one pass.
    Json doc;
    try {
        doc = JSON::Load(content);
    } catch (const std::exception&) {
        throw_raw("Parse", "The state file is not valid JSON.");
    }
    if (doc.is_object()) throw_raw("Parse", "The state file holds a map where a list was expected.");
    if (!doc.is_array()) return std::nullopt;
    // Moved out element by element: a schedule of thousands of entries is
    // never copied.
    std::vector<Json> items;
    items.reserve(doc.size());
    for (auto& e : doc) items.push_back(std::move(e));
    return items;
}

// Item by item, as the array's own dump would write them: a schedule of
// thousands of entries is never copied into one more tree.
std::string TaskQueue::Serializer::save(const std::vector<Json>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += JSON::Dump(items[i]);
    }
    out += ']';
    return out;
}

Json TaskQueue::Serializer::decode_param(std::string_view text) {
    std::string raw = Encoder::URI::uri_decode_str(text);
    try {
        return JSON::Load(raw);
    } catch (const std::exception&) {
        throw PlainError("The task parameter is not a serialised value.");
    }
}

}  // namespace Orvane
