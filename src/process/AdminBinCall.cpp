#include "process/AdminBinCall.hpp"

#include <fmt/format.h>

#include "core/ChildErrorStringifier.hpp"
#include "core/Exception.hpp"
#include "core/Text.hpp"
#include "config/WrapConfig.hpp"

namespace Orvane::AdminBin::Utils::Exit {

std::string call_name(std::string_view ns, std::string_view module, std::string_view function) {
    return fmt::format("{}{}{}{}{}", ns, SEPARATOR, module, SEPARATOR, function);
}

std::string exit_msg(int child_status, const Json& call) {
    auto part = [&](const char* key) { return call.is_object() ? Text::to_text(call.value(key, Json())) : std::string(); };
    return call_name(part("namespace"), part("module"), part("function")) + ": " +
           ChildErrorStringifier(child_status).terse_autopsy();
}

std::string exit_msg_for_code(int exit_code, const Json& call) {
    // An exit code is the high byte of a wait status; taken as a status
    // itself, 2 would read as a death by SIGINT.
    return exit_msg((exit_code & 0xff) << 8, call);
}

}  // namespace Orvane::AdminBin::Utils::Exit

namespace Orvane::AdminBin::Call {
namespace {

// "Orvane::Exception::" : the prefix a revived class name is given without.
constexpr std::string_view kFamilyPrefix = "Orvane::Exception::";

std::string chomp(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

Wrap::Request make_request(std::string_view ns, std::string_view module, std::string_view action, Json args,
                           const Options& options, const std::source_location& caller) {
    if (!args.is_array()) args = Json::array({std::move(args)});
    Wrap::Request r;
    r.namespace_ = std::string(ns);
    r.module = std::string(module);
    r.function = std::string(action);
    r.action = std::string(action);
    r.data = Json::array({Json{{std::string(CALLER_KEY), caller.function_name()}}, std::move(args)});
    r.extra = Json{{std::string(SERIALIZATION_KEY), std::string(SERIALIZATION)}};
    r.env = Wrap::Config::safe_hashref_of_allowed_env();
    r.timeout = options.timeout;
    r.fdpass = options.fdpass;
    r.no_overror = true;
    return r;
}

std::string call_name(const Wrap::Request& r) { return Utils::Exit::call_name(r.namespace_, r.module, r.function); }

[[noreturn]] void throw_action_error(const Json& data) {
    std::string cls = data.contains("class") ? Text::to_text(data["class"]) : std::string();
    if (cls.starts_with(kFamilyPrefix)) cls.erase(0, kFamilyPrefix.size());
    if (cls.empty()) cls = std::string(DEFAULT_ERROR_CLASS);
    std::string text = data.contains("error_string") ? Text::to_text(data["error_string"]) : std::string();
    Json meta = data.value("error_metadata", Json::object());
    if (!meta.is_object()) meta = Json::object();
    std::string id = data.contains("error_id") && Text::truthy(data["error_id"]) ? Text::to_text(data["error_id"])
                                                                                  : std::string();
    die(Exception::revive(cls, std::move(meta), std::move(text), std::move(id)));
}

// The payload of an answer, or its failure thrown.
Json payload_of(const Wrap::Request& r, const Json& answer) {
    int exit_code = 0;
    if (auto it = answer.find("exit_code"); it != answer.end() && it->is_number_integer()) exit_code = it->get<int>();
    std::string statusmsg = Text::to_text(answer.value("statusmsg", Json()));
    if (exit_code != 0) {
        Json call = {{"namespace", r.namespace_}, {"module", r.module}, {"function", r.function}};
        throw_raw("Orvane::Exception", Utils::Exit::exit_msg_for_code(exit_code, call),
                  Json{{"exit_code", exit_code}, {"message_from_subprocess", chomp(statusmsg)}});
    }
    if (!Text::truthy(answer.value("status", Json()))) {
        if (statusmsg.empty()) statusmsg = fmt::format("The privileged call “{}” failed without a message.", call_name(r));
        throw_raw("Orvane::Exception", statusmsg);
    }
    const Json data = answer.value("data", Json());
    if (data.is_object() && data.contains("status") && !Text::truthy(data["status"])) throw_action_error(data);
    Json payload = data.is_object() ? data.value("payload", Json::array()) : Json::array();
    if (payload.is_null()) payload = Json::array();
    if (!payload.is_array()) payload = Json::array({std::move(payload)});
    return payload;
}

}  // namespace

Json call(std::string_view ns, std::string_view module, std::string_view action, Json args, const Options& options,
          std::source_location caller) {
    Wrap::Request r = make_request(ns, module, action, std::move(args), options, caller);
    return payload_of(r, Wrap::send_ovwrapd_request(r));
}

Json call_first(std::string_view ns, std::string_view module, std::string_view action, Json args,
                const Options& options, std::source_location caller) {
    Json all = call(ns, module, action, std::move(args), options, caller);
    return all.empty() ? Json() : all.front();
}

Json stream(int write_fd, std::string_view ns, std::string_view module, std::string_view action, Json args,
            const Options& options, std::source_location caller) {
    Wrap::Request r = make_request(ns, module, action, std::move(args), options, caller);
    r.stream = write_fd;
    return payload_of(r, Wrap::send_ovwrapd_request(r));
}

void call_nowait(std::string_view ns, std::string_view module, std::string_view action, Json args,
                 const Options& options, std::source_location caller) {
    Wrap::Request r = make_request(ns, module, action, std::move(args), options, caller);
    r.nowait = true;
    (void)payload_of(r, Wrap::send_ovwrapd_request(r));
}

}  // namespace Orvane::AdminBin::Call
