// The exception class tree. Included by core/Exception.hpp; do not include
// directly. Every class here is registered by its type name in
// ExceptionTypes.cpp together with the phrase it builds from its metadata.
//
// To add a class: declare it inside Orvane::Exception (core/Exception.hpp),
// define it here with ORVANE_EXCEPTION_CLASS, and add one line to the table
// in ExceptionTypes.cpp.
#pragma once

namespace Orvane {

struct ExceptionAccess {
    template <class T>
    static std::shared_ptr<Exception> make() {
        return std::shared_ptr<Exception>(new T());
    }
};

#define ORVANE_EXCEPTION_BODY(Self)                                                     \
public:                                                                                 \
    [[noreturn]] void rethrow() const override {                                        \
        ::Orvane::detail::keep_thrown(*this);                                           \
        throw *this;                                                                    \
    }                                                                                   \
    ::Orvane::Exception::Ptr clone() const override { return std::make_shared<Self>(*this); } \
    Self(const Self&) = default;                                                        \
                                                                                        \
protected:                                                                              \
    Self() = default;                                                                   \
    friend struct ::Orvane::ExceptionAccess;

// A class with no behaviour of its own beyond its place in the tree.
#define ORVANE_EXCEPTION_CLASS(Qualified, Simple, Base) \
    class Exception::Qualified : public Exception::Base { ORVANE_EXCEPTION_BODY(Simple) };

// ---- Errno carriers ----

// Abstract: carries `error` (an errno number). Built without an explicit
// message it refuses with a further exception.
class Exception::ErrnoBase : public Exception {
    ORVANE_EXCEPTION_BODY(ErrnoBase)
public:
    // The `error` metadata as given.
    Json error() const { return get("error"); }
    // The symbolic name of the errno in `error` ("ENOENT"), nullopt when unknown.
    std::optional<std::string> error_name() const;

protected:
    bool needs_explicit_message() const override;
    [[noreturn]] void refuse_missing_message() const override;
};

// Abstract like ErrnoBase; built without a message it fails with a plain error.
class Exception::IOError : public Exception::ErrnoBase {
    ORVANE_EXCEPTION_BODY(IOError)
protected:
    bool needs_explicit_message() const override;
    [[noreturn]] void refuse_missing_message() const override;
};

ORVANE_EXCEPTION_CLASS(IO::WriteError, WriteError, IOError)
ORVANE_EXCEPTION_CLASS(IO::RenameError, RenameError, IOError)
ORVANE_EXCEPTION_CLASS(IO::FileOpenError, FileOpenError, IOError)
ORVANE_EXCEPTION_CLASS(IO::FileReadError, FileReadError, IOError)
ORVANE_EXCEPTION_CLASS(IO::FileCloseError, FileCloseError, IOError)
ORVANE_EXCEPTION_CLASS(IO::FileCreateError, FileCreateError, IOError)
ORVANE_EXCEPTION_CLASS(IO::FileNotFound, FileNotFound, IOError)
ORVANE_EXCEPTION_CLASS(IO::FileTruncateError, FileTruncateError, IOError)
ORVANE_EXCEPTION_CLASS(IO::FileSeekError, FileSeekError, IOError)
ORVANE_EXCEPTION_CLASS(IO::FileLockError, FileLockError, IOError)
ORVANE_EXCEPTION_CLASS(IO::FlockError, FlockError, IOError)
ORVANE_EXCEPTION_CLASS(IO::UnlinkError, UnlinkError, IOError)
ORVANE_EXCEPTION_CLASS(IO::StatError, StatError, IOError)
ORVANE_EXCEPTION_CLASS(IO::ChmodError, ChmodError, IOError)
ORVANE_EXCEPTION_CLASS(IO::ChownError, ChownError, IOError)
ORVANE_EXCEPTION_CLASS(IO::LinkError, LinkError, IOError)
ORVANE_EXCEPTION_CLASS(IO::SymlinkError, SymlinkError, IOError)
ORVANE_EXCEPTION_CLASS(IO::ReadlinkError, ReadlinkError, IOError)
ORVANE_EXCEPTION_CLASS(IO::DirectoryOpenError, DirectoryOpenError, IOError)
ORVANE_EXCEPTION_CLASS(IO::DirectoryReadError, DirectoryReadError, IOError)
ORVANE_EXCEPTION_CLASS(IO::DirectoryCreateError, DirectoryCreateError, IOError)
ORVANE_EXCEPTION_CLASS(IO::DirectoryDeleteError, DirectoryDeleteError, IOError)
ORVANE_EXCEPTION_CLASS(IO::UtimeError, UtimeError, IOError)
ORVANE_EXCEPTION_CLASS(IO::SocketError, SocketError, IOError)
ORVANE_EXCEPTION_CLASS(IO::PipeError, PipeError, IOError)
ORVANE_EXCEPTION_CLASS(IO::ForkError, ForkError, IOError)
ORVANE_EXCEPTION_CLASS(IO::ExecError, ExecError, IOError)

// A failed system call: `name`, `error`, optional `arguments` (a list).
class Exception::SystemCall : public Exception::ErrnoBase {
    ORVANE_EXCEPTION_BODY(SystemCall)
protected:
    bool needs_explicit_message() const override { return false; }
    std::optional<Phrase> default_phrase(const Json& orig_args) const override;
};

// A component that could not be loaded: `module`, `error` (the loader's text).
class Exception::ModuleLoadError : public Exception {
    ORVANE_EXCEPTION_BODY(ModuleLoadError)
public:
    // The `error` metadata as given.
    Json error() const { return get("error"); }
    // True when the component itself is absent (the loader's not-found text
    // for this very component), as opposed to present but failing.
    bool is_not_found() const;
};

// A DNS answer with an error code: `result` holds {qtype, rcode, qname}
// (numbers for qtype and rcode).
class Exception::DNS::ErrorResponse : public Exception {
    ORVANE_EXCEPTION_BODY(ErrorResponse)
public:
    // The response code's mnemonic ("NXDOMAIN").
    std::string get_rcode_string() const;

protected:
    std::optional<Phrase> default_phrase(const Json& orig_args) const override;
};

// A JSON text that could not be decoded: `error` (the reader's text), `path`
// (the source's name, may be null) and `data` (the text itself).
class Exception::JSONParseError : public Exception {
    ORVANE_EXCEPTION_BODY(JSONParseError)
public:
    // The `error` metadata as given.
    Json error() const { return get("error"); }

protected:
    std::optional<Phrase> default_phrase(const Json& orig_args) const override;
};

ORVANE_EXCEPTION_CLASS(MissingParameter, MissingParameter, Exception)
ORVANE_EXCEPTION_CLASS(InvalidParameter, InvalidParameter, Exception)
ORVANE_EXCEPTION_CLASS(InvalidDomain, InvalidDomain, InvalidParameter)
ORVANE_EXCEPTION_CLASS(InvalidUsername, InvalidUsername, InvalidParameter)
ORVANE_EXCEPTION_CLASS(Database, Database, Exception)
ORVANE_EXCEPTION_CLASS(Empty, Empty, Exception)
ORVANE_EXCEPTION_CLASS(Timeout, Timeout, Exception)
ORVANE_EXCEPTION_CLASS(Context, Context, Exception)
ORVANE_EXCEPTION_CLASS(RootRequired, RootRequired, Exception)
ORVANE_EXCEPTION_CLASS(UserNotFound, UserNotFound, Exception)
ORVANE_EXCEPTION_CLASS(ProgramNotFound, ProgramNotFound, Exception)
ORVANE_EXCEPTION_CLASS(NetworkError, NetworkError, Exception)
ORVANE_EXCEPTION_CLASS(Unsupported, Unsupported, Exception)
ORVANE_EXCEPTION_CLASS(Quota, Quota, Exception)
ORVANE_EXCEPTION_CLASS(Parse, Parse, Exception)
ORVANE_EXCEPTION_CLASS(Permission, Permission, Exception)
ORVANE_EXCEPTION_CLASS(Limit, Limit, Exception)
// A child process that failed: `program` (null or empty when unknown) and
// `error_code` (its exit code) or `signal_code` (the signal that ended it).
class Exception::ProcessFailed::Error : public Exception {
    ORVANE_EXCEPTION_BODY(Error)
protected:
    std::optional<Phrase> default_phrase(const Json& orig_args) const override;
};
class Exception::ProcessFailed::Signal : public Exception {
    ORVANE_EXCEPTION_BODY(Signal)
protected:
    std::optional<Phrase> default_phrase(const Json& orig_args) const override;
};

}  // namespace Orvane
