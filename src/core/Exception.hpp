// Exception objects: every failure of the system is an Orvane::Exception (or a
// subclass) carrying a message (template plus arguments, or a raw text),
// named metadata, a stack trace taken when it was made, a short random
// identifier shown in its text and a list of auxiliary errors.
//
// Exceptions are made through one factory by a short type name, so that a
// name that arrives as data still becomes the right class:
//
//   throw_exception("IO::WriteError", {{"path", path}, {"error", errno}});
//   auto e = Orvane::Exception::create("Orvane::Exception", "Text [_1] and [_2]", {"x", "y"});
//   e->rethrow();                                     // throws with its dynamic type
//   catch (const Orvane::Exception::IO::WriteError& e) { e.get("path"); }
//
// Plain-text errors (a failure inside exception construction, a bad type
// name) are Orvane::PlainError.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Json.hpp"
#include "core/LocaleHandle.hpp"
#include "core/LocaleString.hpp"

namespace Orvane {

// The error this thread most recently threw through the system's own throw
// paths (exception objects and PlainError), null before the first. When an
// exception leaves a noexcept function, the compiler may end the program
// without ever making the exception current; the fatal-error report falls
// back to this one while an exception is still in flight.
std::exception_ptr last_thrown() noexcept;
class Exception;
namespace detail {
// Called by the exception classes' throw just before it throws.
void keep_thrown(const Exception& error) noexcept;
}  // namespace detail

// A plain-text error: what the system throws where no exception object can or
// should be made. Each one made is kept as last_thrown(): nearly every one is
// made in a throw expression.
class PlainError : public std::runtime_error {
public:
    explicit PlainError(const std::string& what);
    explicit PlainError(const char* what);
    PlainError(const PlainError&) = default;
    PlainError& operator=(const PlainError&) = default;
    ~PlainError() override = default;
};

// The message of an exception: a raw text or a localisable template.
class ExceptionMessage {
public:
    virtual ~ExceptionMessage() = default;
    virtual std::string to_string() const = 0;
    virtual std::string to_en_string() const = 0;
    virtual std::string to_locale_string() const = 0;
    virtual std::string get_language_tag() const = 0;

    class Raw;
    class Locale;
};

// A text shown as it is, never localised.
class ExceptionMessage::Raw : public ExceptionMessage {
public:
    explicit Raw(std::string text) : text_(std::move(text)) {}
    std::string to_string() const override { return text_; }
    std::string to_en_string() const override { return text_; }
    std::string to_locale_string() const override { return text_; }
    std::string get_language_tag() const override { return "en"; }

    // Renders a bracket-notation template without a locale: every [_N] and
    // every [text,_N] (a leading text without underscores, then one argument
    // placeholder) becomes argument N (1-based; missing gives ""); other
    // bracket groups stay as they are. No escapes are processed.
    static std::string convert_localized_to_raw(std::string_view tmpl, const std::vector<std::string>& args);

private:
    std::string text_;
};

// A template with its arguments, rendered in the user's language. Without a
// locale object both renderings are the raw substitution and the language
// is English.
class ExceptionMessage::Locale : public ExceptionMessage {
public:
    Locale(std::string tmpl, std::vector<std::string> args, std::shared_ptr<const LocaleHandle> locale = nullptr)
        : raw_string_(std::move(tmpl)), mktxt_opts_(std::move(args)), locale_(std::move(locale)) {}
    // The localised text, then a newline and the English text unless both are equal.
    std::string to_string() const override;
    std::string to_en_string() const override;
    std::string to_locale_string() const override;
    std::string get_language_tag() const override;

    const std::string& raw_string() const { return raw_string_; }
    const std::vector<std::string>& mktxt_opts() const { return mktxt_opts_; }
    const std::shared_ptr<const LocaleHandle>& locale() const { return locale_; }

private:
    std::string raw_string_;
    std::vector<std::string> mktxt_opts_;
    std::shared_ptr<const LocaleHandle> locale_;
};

class Exception : public std::exception {
public:
    using Ptr = std::shared_ptr<Exception>;

    // ---- The class tree. Classes are defined in core/ExceptionTypes.hpp. ----
    class ErrnoBase;
    class IOError;
    class SystemCall;
    class ModuleLoadError;
    class MissingParameter;
    class InvalidParameter;
    class InvalidDomain;
    class Database;
    class InvalidUsername;
    class Empty;
    class Timeout;
    class Context;
    class RootRequired;
    class UserNotFound;
    class ProgramNotFound;
    class NetworkError;
    class Unsupported;
    class Quota;
    class Parse;
    class Permission;
    class Limit;
    class JSONParseError;
    struct IO {
        class WriteError;
        class RenameError;
        class FileOpenError;
        class FileReadError;
        class FileCloseError;
        class FileCreateError;
        class FileNotFound;
        class FileTruncateError;
        class FileSeekError;
        class FileLockError;
        class FlockError;
        class UnlinkError;
        class StatError;
        class ChmodError;
        class ChownError;
        class LinkError;
        class SymlinkError;
        class ReadlinkError;
        class DirectoryOpenError;
        class DirectoryReadError;
        class DirectoryCreateError;
        class DirectoryDeleteError;
        class UtimeError;
        class SocketError;
        class PipeError;
        class ForkError;
        class ExecError;
    };
    struct DNS {
        class ErrorResponse;
    };
    struct ProcessFailed {
        class Error;
        class Signal;
    };

    // An element of the general creation argument list: nothing (undef), a
    // text, a list or map (Json), or a message object.
    using Arg = std::variant<std::monostate, std::string, Json, std::shared_ptr<ExceptionMessage>>;
    // A phrase that a class builds from its metadata: a localisable phrase
    // or a plain text.
    using Phrase = std::variant<LocaleString, std::string>;
    // An auxiliary error: an exception object or a plain text.
    using Auxiliary = std::variant<Ptr, std::string>;

    // ---- Factory ----
    // `type` is the class name relative to "Orvane::Exception::" ("IO::WriteError"),
    // or exactly "Orvane::Exception". Throws PlainError for a bad type name,
    // and a base exception when the type is not known.
    static Ptr create(std::string_view type, Json metadata = Json::object());
    static Ptr create(std::string_view type, std::string tmpl, std::vector<std::string> args = {},
                      Json metadata = Json::object());
    static Ptr create(std::string_view type, const char* tmpl, std::vector<std::string> args = {},
                      Json metadata = Json::object()) {
        return create(type, std::string(tmpl), std::move(args), std::move(metadata));
    }
    static Ptr create(std::string_view type, std::shared_ptr<ExceptionMessage> message,
                      Json metadata = Json::object());
    static Ptr create_raw(std::string_view type, std::string text, Json metadata = Json::object());
    // The general form, for argument lists that arrive as data: (a) metadata
    // as a map or as one list of key/value pairs; (b) template, optional list
    // of its arguments, optional metadata map; (c) message, optional map.
    static Ptr create_args(std::string_view type, std::vector<Arg> args);
    // For errors that come back from another process: the class named by
    // `type` when known, else the base class; never throws for the type.
    static Ptr revive(std::string_view type, Json metadata, std::string message_text, std::string id);

    // Throws the exception with its dynamic type.
    [[noreturn]] virtual void rethrow() const;
    virtual Ptr clone() const;

    ~Exception() override = default;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;

    // ---- Identity ----
    // The relative type name this object was made as ("IO::WriteError").
    const std::string& type() const { return type_; }
    // The full class name ("Orvane::Exception::IO::WriteError").
    std::string class_name() const;
    // True when this object's class is `type` or derives from it (relative
    // or full names).
    bool is_a(std::string_view type) const;

    // ---- Metadata ----
    Exception& set(const std::string& key, Json value);
    // A copy of one value; null when absent.
    Json get(std::string_view key) const;
    bool has(std::string_view key) const;
    // Every key with its value copied; values of sensitive keys (passwords,
    // tokens) are masked, as they are in stack traces.
    Json get_all_metadata() const;

    // ---- Identifier and trace ----
    const std::string& id() const;
    Exception& set_id(std::string id);
    // The sanitised stack trace taken at creation, or a fixed short text when
    // traces were suppressed.
    std::string longmess() const;
    bool has_trace() const;

    // ---- Text ----
    std::string to_string() const;
    std::string to_en_string() const;
    std::string to_locale_string() const;
    std::string to_string_no_id() const;
    std::string to_en_string_no_id() const;
    std::string to_locale_string_no_id() const;
    // The full text: class name, to_string and the trace.
    std::string stringify() const;
    const char* what() const noexcept override;

    // The message template and arguments ("_mt_args"), empty for raw messages.
    const std::vector<std::string>& mt_args() const { return mt_args_; }
    std::shared_ptr<const ExceptionMessage> message() const;

    // ---- Auxiliaries ----
    Exception& add_auxiliary_exception(Auxiliary error);
    const std::vector<Auxiliary>& get_auxiliary_exceptions() const { return auxiliaries_; }

    // ---- Process-wide settings ----
    // Messages built from templates are localised when on (the default).
    static bool& LOCALIZE_STRINGS();
    // True while a create() call is under way in this process.
    static bool creation_in_progress();

    // While any suppressor lives, new exceptions take no stack trace.
    class StackTraceSuppressor {
    public:
        StackTraceSuppressor();
        ~StackTraceSuppressor();
        StackTraceSuppressor(const StackTraceSuppressor&) = delete;
        StackTraceSuppressor& operator=(const StackTraceSuppressor&) = delete;
    };
    [[nodiscard]] static std::unique_ptr<StackTraceSuppressor> get_stack_trace_suppressor();

    // ---- Registry ----
    // Registers a class under its relative type name with its parent's name
    // ("" for the base) and a factory. Done once, in ExceptionTypes.cpp.
    using Factory = std::function<Ptr()>;
    static void register_type(std::string type, std::string parent, Factory factory);
    static bool is_known_type(std::string_view type);

protected:
    Exception() = default;

    // The phrase a class builds from its metadata when no message was given;
    // nullopt for none. The base class names its class.
    virtual std::optional<Phrase> default_phrase(const Json& orig_args) const;
    // True for abstract classes whose objects need an explicit message.
    virtual bool needs_explicit_message() const { return false; }
    // Called when such a class is built without a message: throws.
    [[noreturn]] virtual void refuse_missing_message() const;

    // Metadata rendered as a phrase argument: errno numbers of "error" as
    // their system text, other values as text.
    std::string meta_text(std::string_view key) const;

private:
    friend struct ExceptionAccess;

    void initialize(std::vector<Arg> args);
    void rebuild_default_phrase();
    void capture_trace();
    std::string render_auxiliaries(int mode) const;
    void forget_cached_text() const;

    std::string type_ = "Orvane::Exception";
    Json metadata_ = Json::object();
    std::vector<std::string> mt_args_;
    std::optional<Json> orig_mt_args_;
    mutable std::shared_ptr<ExceptionMessage> message_;
    std::vector<Auxiliary> auxiliaries_;
    mutable std::string id_;
    // Trace: raw return addresses (symbolised on demand), a text made by a
    // `longmess` callback, or suppressed.
    std::shared_ptr<std::vector<void*>> frames_;
    std::optional<std::string> longmess_text_;
    bool trace_suppressed_ = false;
    mutable std::shared_ptr<std::string> what_cache_;
};

// Serialised (to JSON or any codec built on it), an exception is its text
// with the identifier: the same as to_string().
void to_json(Json& j, const Exception& e);

// Throws an exception object with its dynamic type.
[[noreturn]] inline void die(const Exception::Ptr& e) {
    e->rethrow();
    std::terminate();  // rethrow() always throws
}

// Builds and throws in one step.
[[noreturn]] inline void throw_exception(std::string_view type, Json metadata = Json::object()) {
    die(Exception::create(type, std::move(metadata)));
}
[[noreturn]] inline void throw_exception(std::string_view type, std::string tmpl, std::vector<std::string> args,
                                         Json metadata = Json::object()) {
    die(Exception::create(type, std::move(tmpl), std::move(args), std::move(metadata)));
}
[[noreturn]] inline void throw_exception(std::string_view type, const char* tmpl, std::vector<std::string> args = {},
                                         Json metadata = Json::object()) {
    die(Exception::create(type, std::string(tmpl), std::move(args), std::move(metadata)));
}
[[noreturn]] inline void throw_raw(std::string_view type, std::string text, Json metadata = Json::object()) {
    die(Exception::create_raw(type, std::move(text), std::move(metadata)));
}

// The text of any caught error: exception objects through to_string (or
// to_string_no_id), plain texts unchanged, other std::exceptions by what().
std::string get_string(const std::exception& error, bool no_id = false);
std::string get_string(const std::exception_ptr& error, bool no_id = false);
// Of a loose value: a text unchanged; a map with a non-empty "message" field
// gives that field; anything else its JSON text, with the values of
// sensitive keys masked.
std::string get_string(const Json& error, bool no_id = false);
inline std::string get_string_no_id(const std::exception& error) { return get_string(error, true); }

namespace Errno {
// The symbolic errno name ("ENOENT") for a number, nullopt when unknown.
// Where two names share a number, the one that sorts last wins.
std::optional<std::string> get_name_for_errno_number(int number);
// The same for a loose value; an empty argument (null or "") is an error.
std::optional<std::string> get_name_for_errno_number(const Json& number);
}  // namespace Errno

}  // namespace Orvane

#include "core/ExceptionTypes.hpp"
