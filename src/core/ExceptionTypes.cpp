// Registration of the built-in exception classes with the phrases they build
// from their metadata, and the few classes with behaviour of their own.
#include <errno.h>

#include <array>
#include <cstring>
#include <map>

#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "core/Text.hpp"

namespace Orvane {

namespace {

// The phrase of a class made from its metadata: a template whose [_N] are the
// metadata values of `keys` in order.
struct MetaPhrase {
    const char* tmpl;
    std::vector<const char*> keys;
};

const std::map<std::string, MetaPhrase, std::less<>>& phrases() {
    static const std::map<std::string, MetaPhrase, std::less<>> table = {
        {"IO::WriteError", {"The system failed to write to the file “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::RenameError",
         {"The system failed to rename “[_1]” to “[_2]” because of an error: [_3]", {"oldpath", "newpath", "error"}}},
        {"IO::FileOpenError",
         {"The system failed to open the file “[_1]” in mode “[_2]” because of an error: [_3]", {"path", "mode", "error"}}},
        {"IO::FileReadError", {"The system failed to read from the file “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::FileCloseError", {"The system failed to close the file “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::FileCreateError", {"The system failed to create the file “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::FileNotFound", {"The file “[_1]” does not exist.", {"path"}}},
        {"IO::FileTruncateError", {"The system failed to truncate the file “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::FileSeekError", {"The system failed to seek in the file “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::FileLockError", {"The system failed to lock the file “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::FlockError",
         {"The system failed to apply the lock operation “[_2]” to the file “[_1]” because of an error: [_3]",
          {"path", "operation", "error"}}},
        {"IO::UnlinkError", {"The system failed to remove “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::StatError", {"The system failed to obtain information about “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::ChmodError",
         {"The system failed to set the permissions of “[_1]” to “[_2]” because of an error: [_3]", {"path", "permissions", "error"}}},
        {"IO::ChownError",
         {"The system failed to set the ownership of “[_1]” to “[_2]:[_3]” because of an error: [_4]", {"path", "uid", "gid", "error"}}},
        {"IO::LinkError",
         {"The system failed to link “[_1]” to “[_2]” because of an error: [_3]", {"oldpath", "newpath", "error"}}},
        {"IO::SymlinkError",
         {"The system failed to create the symbolic link “[_2]” to “[_1]” because of an error: [_3]", {"oldpath", "newpath", "error"}}},
        {"IO::ReadlinkError", {"The system failed to read the symbolic link “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::DirectoryOpenError", {"The system failed to open the directory “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::DirectoryReadError", {"The system failed to read the directory “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::DirectoryCreateError", {"The system failed to create the directory “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::DirectoryDeleteError", {"The system failed to remove the directory “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::UtimeError", {"The system failed to set the times of “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"IO::SocketError", {"The system failed a socket operation because of an error: [_1]", {"error"}}},
        {"IO::PipeError", {"The system failed to create a pipe because of an error: [_1]", {"error"}}},
        {"IO::ForkError", {"The system failed to create a child process because of an error: [_1]", {"error"}}},
        {"IO::ExecError", {"The system failed to execute “[_1]” because of an error: [_2]", {"path", "error"}}},
        {"ModuleLoadError", {"The system failed to load the module “[_1]” because of an error: [_2]", {"module", "error"}}},
        {"MissingParameter", {"Provide the “[_1]” parameter.", {"name"}}},
        {"InvalidParameter", {"The parameter “[_1]” has an invalid value: [_2]", {"name", "value"}}},
        {"InvalidDomain", {"“[_1]” is not a valid domain name: [_2]", {"domain", "reason"}}},
        {"InvalidUsername", {"“[_1]” is not a valid user name.", {"name"}}},
        {"Database", {"The database “[_1]” failed to [_2]: [_3]", {"path", "operation", "message"}}},
        {"Empty", {"The “[_1]” value must not be empty.", {"name"}}},
        {"Timeout", {"The operation timed out after [_1] seconds.", {"timeout"}}},
        {"RootRequired", {"This operation requires root privileges.", {}}},
        {"UserNotFound", {"The user “[_1]” does not exist.", {"name"}}},
        {"ProgramNotFound", {"The program “[_1]” was not found.", {"name"}}},
    };
    return table;
}

template <class T>
void reg(const char* type, const char* parent) {
    Exception::register_type(type, parent, [] { return ExceptionAccess::make<T>(); });
}

}  // namespace

void register_builtin_exception_types() {
    reg<Exception>("Orvane::Exception", "");
    reg<Exception::ErrnoBase>("ErrnoBase", "Orvane::Exception");
    reg<Exception::IOError>("IOError", "ErrnoBase");
    reg<Exception::IO::WriteError>("IO::WriteError", "IOError");
    reg<Exception::IO::RenameError>("IO::RenameError", "IOError");
    reg<Exception::IO::FileOpenError>("IO::FileOpenError", "IOError");
    reg<Exception::IO::FileReadError>("IO::FileReadError", "IOError");
    reg<Exception::IO::FileCloseError>("IO::FileCloseError", "IOError");
    reg<Exception::IO::FileCreateError>("IO::FileCreateError", "IOError");
    reg<Exception::IO::FileNotFound>("IO::FileNotFound", "IOError");
    reg<Exception::IO::FileTruncateError>("IO::FileTruncateError", "IOError");
    reg<Exception::IO::FileSeekError>("IO::FileSeekError", "IOError");
    reg<Exception::IO::FileLockError>("IO::FileLockError", "IOError");
    reg<Exception::IO::FlockError>("IO::FlockError", "IOError");
    reg<Exception::IO::UnlinkError>("IO::UnlinkError", "IOError");
    reg<Exception::IO::StatError>("IO::StatError", "IOError");
    reg<Exception::IO::ChmodError>("IO::ChmodError", "IOError");
    reg<Exception::IO::ChownError>("IO::ChownError", "IOError");
    reg<Exception::IO::LinkError>("IO::LinkError", "IOError");
    reg<Exception::IO::SymlinkError>("IO::SymlinkError", "IOError");
    reg<Exception::IO::ReadlinkError>("IO::ReadlinkError", "IOError");
    reg<Exception::IO::DirectoryOpenError>("IO::DirectoryOpenError", "IOError");
    reg<Exception::IO::DirectoryReadError>("IO::DirectoryReadError", "IOError");
    reg<Exception::IO::DirectoryCreateError>("IO::DirectoryCreateError", "IOError");
    reg<Exception::IO::DirectoryDeleteError>("IO::DirectoryDeleteError", "IOError");
    reg<Exception::IO::UtimeError>("IO::UtimeError", "IOError");
    reg<Exception::IO::SocketError>("IO::SocketError", "IOError");
    reg<Exception::IO::PipeError>("IO::PipeError", "IOError");
    reg<Exception::IO::ForkError>("IO::ForkError", "IOError");
    reg<Exception::IO::ExecError>("IO::ExecError", "IOError");
    reg<Exception::SystemCall>("SystemCall", "ErrnoBase");
    reg<Exception::ModuleLoadError>("ModuleLoadError", "Orvane::Exception");
    reg<Exception::DNS::ErrorResponse>("DNS::ErrorResponse", "Orvane::Exception");
    reg<Exception::MissingParameter>("MissingParameter", "Orvane::Exception");
    reg<Exception::InvalidParameter>("InvalidParameter", "Orvane::Exception");
    reg<Exception::InvalidDomain>("InvalidDomain", "InvalidParameter");
    reg<Exception::InvalidUsername>("InvalidUsername", "InvalidParameter");
    reg<Exception::Database>("Database", "Orvane::Exception");
    reg<Exception::Empty>("Empty", "Orvane::Exception");
    reg<Exception::Timeout>("Timeout", "Orvane::Exception");
    reg<Exception::Context>("Context", "Orvane::Exception");
    reg<Exception::RootRequired>("RootRequired", "Orvane::Exception");
    reg<Exception::UserNotFound>("UserNotFound", "Orvane::Exception");
    reg<Exception::ProgramNotFound>("ProgramNotFound", "Orvane::Exception");
    reg<Exception::NetworkError>("NetworkError", "Orvane::Exception");
    reg<Exception::Unsupported>("Unsupported", "Orvane::Exception");
    reg<Exception::Quota>("Quota", "Orvane::Exception");
    reg<Exception::Parse>("Parse", "Orvane::Exception");
    reg<Exception::Permission>("Permission", "Orvane::Exception");
    reg<Exception::Limit>("Limit", "Orvane::Exception");
    reg<Exception::JSONParseError>("JSONParseError", "Orvane::Exception");
    reg<Exception::ProcessFailed::Error>("ProcessFailed::Error", "Orvane::Exception");
    reg<Exception::ProcessFailed::Signal>("ProcessFailed::Signal", "Orvane::Exception");
}

// The phrase table applies to every class that has an entry for its type;
// the base phrase otherwise. (Exception::default_phrase is defined in
// Exception.cpp and consults this through meta_phrase_for.)
std::optional<LocaleString> meta_phrase_for(const Exception& e, std::string_view type,
                                            const std::function<std::string(std::string_view)>& text_of) {
    (void)e;
    auto it = phrases().find(type);
    if (it == phrases().end()) return std::nullopt;
    std::vector<std::string> args;
    for (const char* k : it->second.keys) args.push_back(text_of(k));
    return LocaleString(it->second.tmpl, std::move(args));
}

// ---- ErrnoBase / IOError ----
std::optional<std::string> Exception::ErrnoBase::error_name() const {
    Json e = get("error");
    if (e.is_number_integer()) return Errno::get_name_for_errno_number(e.get<int>());
    if (e.is_string()) {
        try {
            return Errno::get_name_for_errno_number(std::stoi(e.get<std::string>()));
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool Exception::ErrnoBase::needs_explicit_message() const { return type() == "ErrnoBase"; }

void Exception::ErrnoBase::refuse_missing_message() const {
    // Built directly so that the refusal itself is what the caller sees.
    Exception::Ptr e = Exception::revive(
        "Orvane::Exception", Json::object(),
        "The abstract class “Orvane::Exception::ErrnoBase” requires an explicit message.", "");
    die(e);
}

bool Exception::IOError::needs_explicit_message() const { return type() == "IOError"; }

void Exception::IOError::refuse_missing_message() const {
    throw PlainError("Orvane::Exception::IOError is abstract: give it an explicit message.");
}

// ---- SystemCall ----
std::optional<Exception::Phrase> Exception::SystemCall::default_phrase(const Json&) const {
    Json args = get("arguments");
    if (args.is_array()) {
        std::vector<std::string> parts;
        for (const Json& a : args) parts.push_back(Text::to_text(a));
        return LocaleString("The system failed to execute the system call “[_1]” with the arguments “[_2]” because of an error: [_3]",
                            {meta_text("name"), Text::join(parts, " "), meta_text("error")});
    }
    return LocaleString("The system failed to execute the system call “[_1]” because of an error: [_2]",
                        {meta_text("name"), meta_text("error")});
}

// ---- ProcessFailed ----
// Without a program name the phrases speak of the subprocess, as the child
// status's own autopsy does.
namespace {
bool names_a_program(const Json& program) { return program.is_string() && !program.get<std::string>().empty(); }
}  // namespace

std::optional<Exception::Phrase> Exception::ProcessFailed::Error::default_phrase(const Json&) const {
    if (!names_a_program(get("program")))
        return LocaleString("The subprocess reported error code “[_1]” when it ended.", {meta_text("error_code")});
    return LocaleString("“[_1]” reported error code “[_2]” when it ended.", {meta_text("program"), meta_text("error_code")});
}

std::optional<Exception::Phrase> Exception::ProcessFailed::Signal::default_phrase(const Json&) const {
    if (!names_a_program(get("program")))
        return LocaleString("The subprocess ended because of the signal “[_1]”.", {meta_text("signal_code")});
    return LocaleString("“[_1]” ended because of the signal “[_2]”.", {meta_text("program"), meta_text("signal_code")});
}

// ---- JSONParseError ----
std::optional<Exception::Phrase> Exception::JSONParseError::default_phrase(const Json&) const {
    if (get("path").is_null())
        return LocaleString("The system failed to parse the JSON data because of an error: [_1]", {meta_text("error")});
    return LocaleString("The system failed to parse the JSON data from “[_1]” because of an error: [_2]",
                        {meta_text("path"), meta_text("error")});
}

// ---- ModuleLoadError ----
bool Exception::ModuleLoadError::is_not_found() const {
    std::string module = Text::to_text(get("module"));
    std::string error = Text::to_text(get("error"));
    return !module.empty() && error.starts_with(LoadModule::Utils::not_found_text(module));
}

// ---- DNS::ErrorResponse ----
namespace {
std::string rcode_mnemonic(int rcode) {
    static const std::array<const char*, 24> names = {
        "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
        "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI", "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15",
        "BADVERS", "BADKEY",  "BADTIME",  "BADMODE", "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE"};
    if (rcode >= 0 && static_cast<size_t>(rcode) < names.size()) return names[static_cast<size_t>(rcode)];
    return "RCODE" + std::to_string(rcode);
}
std::string qtype_mnemonic(int qtype) {
    static const std::map<int, const char*> names = {
        {1, "A"},     {2, "NS"},     {5, "CNAME"}, {6, "SOA"},   {12, "PTR"},   {15, "MX"},    {16, "TXT"},
        {28, "AAAA"}, {33, "SRV"},   {35, "NAPTR"}, {43, "DS"},  {46, "RRSIG"}, {47, "NSEC"}, {48, "DNSKEY"},
        {50, "NSEC3"}, {52, "TLSA"}, {64, "SVCB"}, {65, "HTTPS"}, {99, "SPF"}, {255, "ANY"}, {257, "CAA"}};
    auto it = names.find(qtype);
    return it != names.end() ? it->second : "TYPE" + std::to_string(qtype);
}
int int_of(const Json& j) {
    if (j.is_number_integer()) return j.get<int>();
    if (j.is_string()) try { return std::stoi(j.get<std::string>()); } catch (...) {}
    return -1;
}
}  // namespace

std::string Exception::DNS::ErrorResponse::get_rcode_string() const {
    return rcode_mnemonic(int_of(get("result").value("rcode", Json())));
}

std::optional<Exception::Phrase> Exception::DNS::ErrorResponse::default_phrase(const Json&) const {
    Json r = get("result");
    if (!r.is_object()) r = Json::object();
    int rcode = int_of(r.value("rcode", Json()));
    return LocaleString("The DNS query returned the error “[_1]” ([_2]) for “[_3]” ([_4]).",
                        {rcode_mnemonic(rcode), std::to_string(rcode), Text::to_text(r.value("qname", Json())),
                         qtype_mnemonic(int_of(r.value("qtype", Json())))});
}

// ---- Errno names ----
namespace Errno {

std::optional<std::string> get_name_for_errno_number(int number) {
    static const std::map<int, std::string> table = [] {
        std::map<int, std::string> t;
        // Visited in ascending name order: where names share a number, the
        // last one wins.
#define ORVANE_ERRNO_NAME(name) t[name] = #name;
#include "core/errno_names.inc"
#undef ORVANE_ERRNO_NAME
        return t;
    }();
    auto it = table.find(number);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> get_name_for_errno_number(const Json& number) {
    if (number.is_null() || (number.is_string() && number.get<std::string>().empty()))
        throw PlainError("get_name_for_errno_number: an errno number is required");
    if (number.is_number_integer()) return get_name_for_errno_number(number.get<int>());
    if (number.is_string()) {
        try {
            size_t used = 0;
            int n = std::stoi(number.get<std::string>(), &used);
            if (used == number.get<std::string>().size()) return get_name_for_errno_number(n);
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace Errno

}  // namespace Orvane
