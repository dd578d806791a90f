// Contents:
//   1. The child's side: run, describe the failure, encode, write
//   2. The parent's side: read, decode, reap, rebuild the error
#include "process/ForkSync.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/ErrnoGuard.hpp"
#include "core/Logger.hpp"
#include "core/ScopedSignalAction.hpp"
#include "files/Autodie.hpp"
#include "files/codec/Sereal.hpp"
#include "files/UniqueFd.hpp"
#include "process/Child.hpp"

namespace Orvane {

namespace {

// Keys of the answer record.
constexpr const char* kReturn = "_return";
constexpr const char* kException = "_exception";
constexpr const char* kFullText = "_full_exception_text";
constexpr const char* kStructured = "_structured_exception";

// A child may be running as an unprivileged user who can tamper with it, so
// its answer is untrusted: it is read up to this size and decoded with the
// safe options only.
constexpr std::size_t kMaxAnswerBytes = Sereal::Decoder::REQUIRED_OPTIONS.max_expanded_bytes;

// ---------------------------------------------------------------------------
// 1. The child's side
// ---------------------------------------------------------------------------
Json describe_exception_object(const Exception& e) {
    Json metadata = Json::object();
    const Json all = e.get_all_metadata();
    for (const auto& [key, value] : all.items())
        if (!value.is_structured()) metadata[key] = value;
    Json structured = {{"class", e.class_name()},
                       {"string", e.to_string()},
                       {"longmess", e.longmess()},
                       {"metadata", metadata},
                       {"id", e.id()}};
    if (auto it = metadata.find("error"); it != metadata.end() && it->is_number_integer())
        structured["metadata_errno"] = *it;
    return {{kException, e.to_string()}, {kFullText, e.stringify()}, {kStructured, std::move(structured)}};
}

Json describe_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        return describe_exception_object(e);
    } catch (const Json& thrown) {
        Json answer = {{kException, thrown.dump()}, {kFullText, thrown.dump()}};
        if (thrown.is_structured()) answer[kStructured] = thrown;
        return answer;
    } catch (const std::exception& e) {
        std::string text = get_string(e);
        return {{kException, text}, {kFullText, text}};
    } catch (...) {
        const char* text = "An error of an unknown kind occurred in the child process.";
        return {{kException, text}, {kFullText, text}};
    }
}

// Runs inside ForkAsync's catch-all: whatever escapes from here sets the
// child's exit status and is printed there.
void child_body(UniqueFd& read_end, UniqueFd& write_end, const ForkSync::Code& code) {
    read_end.reset();
    Json answer;
    std::exception_ptr failure;
    int failure_errno = 0;
    try {
        answer = Json{{kReturn, Json(code())}};
    } catch (...) {
        failure_errno = errno;
        failure = std::current_exception();
        try {
            answer = describe_failure(failure);
        } catch (...) {
            answer = Json{{kException, "The child process failed, and its error could not be described."}};
        }
    }
    Autodie::print(write_end.get(), Sereal::Encoder().encode(answer));
    if (write_end.close() != 0) {
        int err = errno;
        throw_exception("SystemCall", Json{{"name", "close"}, {"error", err}});
    }
    if (failure) {
        // The exit status reflects the function's own failure.
        errno = failure_errno;
        std::rethrow_exception(failure);
    }
}

// ---------------------------------------------------------------------------
// 2. The parent's side
// ---------------------------------------------------------------------------

// Reads the answer to end of file; returns the error text on failure.
std::optional<std::string> read_answer(int fd, std::string& data) {
    char buf[65536];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n == 0) return std::nullopt;
        if (n < 0) return std::string("The system failed to read the child's answer: ") + std::strerror(errno);
        if (data.size() + static_cast<std::size_t>(n) > kMaxAnswerBytes)
            return "The child's answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes.";
        data.append(buf, static_cast<std::size_t>(n));
    }
}

void close_with_warning(UniqueFd& fd, const char* which) {
    if (fd.close() != 0) {
        ErrnoGuard keep;
        Debug::log_warn(std::string("The system failed to close the ") + which + " of the child's answer pipe: " +
                        std::strerror(errno));
    }
}

}  // namespace

ForkSync ForkSync::run(ParentCode parent_code, Code code, bool be_quiet) {
    // SIGCHLD at its default action, without SA_NOCLDWAIT, for the call: an
    // ignored SIGCHLD, or a caller's handler that reaps every child, would
    // take the child's status before we can read it.
    ScopedSignalAction sigchld(SIGCHLD, SIG_DFL);
    Process::Pipe pipe;
    try {
        pipe = Process::Pipe::create();
    } catch (const Exception& e) {
        Debug::log_die("The system failed to create a pipe for a child process: " + get_string(e));
    }
    UniqueFd& read_end = pipe.read;
    UniqueFd& write_end = pipe.write;
    const Sereal::Decoder decoder = Sereal::Decoder::create();

    auto body = [&] { child_body(read_end, write_end, code); };
    const pid_t pid = be_quiet ? ForkAsync::do_in_child_quiet(body) : ForkAsync::do_in_child(body);
    // Owns the child from here on: should anything below throw, the child
    // is killed and reaped, so neither a zombie nor a child blocked on a
    // full pipe is left behind.
    Process::Child child(pid);

    close_with_warning(write_end, "write end");
    if (parent_code) {
        try {
            parent_code(pid);
        } catch (const std::exception& e) {
            Debug::log_warn("The parent's part of a child process call failed: " + get_string(e));
        } catch (...) {
            Debug::log_warn("The parent's part of a child process call failed.");
        }
    }

    std::string data;
    std::optional<std::string> retrieve_error = read_answer(read_end.get(), data);
    close_with_warning(read_end, "read end");
    ForkSync result(child.wait());
    result.pid_ = pid;
    result.retrieve_error_ = std::move(retrieve_error);

    if (result.retrieve_error_) return result;
    if (data.empty()) {
        result.retrieve_error_ = "The child process ended without an answer.";
        return result;
    }
    try {
        result.take_answer(decoder.decode(data));
    } catch (const Sereal::Error& e) {
        result.retrieve_error_ = e.what();
    }
    return result;
}

void ForkSync::take_answer(Json answer) {
    if (!answer.is_object()) {
        retrieve_error_ = "The child's answer is not a map.";
        return;
    }
    if (auto it = answer.find(kReturn); it != answer.end() && it->is_array())
        return_ = it->get<Values>();
    if (auto it = answer.find(kException); it != answer.end() && it->is_string()) exception_ = it->get<std::string>();
    if (auto it = answer.find(kFullText); it != answer.end() && it->is_string())
        full_exception_text_ = it->get<std::string>();
    if (auto it = answer.find(kStructured); it != answer.end()) structured_exception_ = std::move(*it);

    Json& s = structured_exception_;
    if (!s.is_object() || !s.contains("class") || !s["class"].is_string()) return;

    // The errno travels as a number; shown, it is its text. The object keeps
    // the number, which its class renders as the text.
    if (!s.contains("metadata") || !s["metadata"].is_object()) s["metadata"] = Json::object();
    Json object_metadata = s["metadata"];
    if (auto it = s.find("metadata_errno"); it != s.end() && it->is_number_integer()) {
        int number = it->get<int>();
        s["metadata"]["error"] = std::strerror(number);
        object_metadata["error"] = number;
    }
    std::string text = s.value("string", std::string());
    std::string id = s.contains("id") && s["id"].is_string() ? s["id"].get<std::string>() : std::string();
    // The text starts with its identifier, which the object adds itself.
    if (std::string prefix = "(XID " + id + ") "; !id.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
    if (auto it = s.find("longmess"); it != s.end() && it->is_string()) object_metadata["longmess"] = *it;
    exception_object_ = Exception::revive(s["class"].get<std::string>(), std::move(object_metadata), text, id);
}

}  // namespace Orvane
