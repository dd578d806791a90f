// One unit of work of the task queue and the scheduler: a command line split
// into a command name and arguments, with an identifier, timestamps, a
// child time-out, a retry count and free user data; and the codec of the
// queue's and the scheduler's state files.
//
//   TaskQueue::Task t({.cmd = "restart svc 'a b'", .id = 3, .nsid = "ns"});
//   t.command();  // "restart"     t.args();  // {"svc", "a b"}     t.uuid();  // "TQ:ns:3"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"
#include "taskqueue/TaskQueue.hpp"

namespace Orvane {

class TaskQueue::Task {
public:
    // Loose values, checked as the stored format demands: `id`, `timeout`
    // and `retries` are positive whole numbers (numbers or digit strings).
    struct Params {
        Json cmd;
        Json id;
        std::optional<std::string> nsid;
        std::optional<Json> timeout;
        std::optional<Json> retries;
        std::optional<Json> userdata;
    };
    struct MutateParams {
        std::optional<Json> timeout;
        std::optional<Json> retries;
        std::optional<Json> userdata;
    };

    // Throws PlainError on bad input.
    explicit Task(const Params& params);

    // Rebuilds a record from its stored map; nullopt for null. Throws
    // PlainError for a map that lacks a required field.
    static std::optional<Task> reconstitute(const Json& stored);

    // A copy; the user data map stays shared with this record.
    Task clone() const { return *this; }
    // A changed copy with the same identifier. User data is merged into the
    // shared map, so the source record sees it too.
    Task mutate(const MutateParams& params) const;

    const std::string& command() const { return command_; }
    std::string full_command() const;
    const std::string& normalized_full_command() const;
    const std::string& argstring() const { return argstring_; }
    const std::vector<std::string>& args() const { return args_; }
    std::optional<std::string> get_arg(size_t index) const;
    int64_t timestamp() const { return timestamp_; }
    const std::string& uuid() const { return uuid_; }
    int64_t child_timeout() const { return child_timeout_; }
    std::optional<int64_t> started() const { return started_; }
    std::optional<int64_t> pid() const { return pid_; }
    int64_t retries_remaining() const { return retries_; }
    // nullopt when the key is absent.
    std::optional<Json> get_userdata(std::string_view key) const;

    void set_pid(std::optional<int64_t> pid) { pid_ = pid; }
    void begin();
    void decrement_retries() {
        if (retries_ > 0) --retries_;
    }

    // Every field, in its stored form.
    Json TO_JSON() const;

    static bool is_valid_taskid(std::string_view text);
    // A whole number above 0, given as a number or as decimal digits.
    static bool is_positive_integer(const Json& value);
    static std::optional<int64_t> positive_integer(const Json& value);

    static constexpr const char* kDefaultNamespace = "task";
    static constexpr const char* kDefaultArgstring = "";

private:
    Task() = default;
    static Json checked_userdata(const Json& userdata);
    void parse_args();

    std::string command_;
    std::string argstring_;
    std::vector<std::string> args_;
    int64_t timestamp_ = 0;
    std::string uuid_;
    int64_t child_timeout_ = -1;
    std::optional<int64_t> started_;
    std::optional<int64_t> pid_;
    int64_t retries_ = 1;
    std::shared_ptr<Json> userdata_;
    mutable std::optional<std::string> normalized_;
};

// The codec of the state files: one JSON array per file.
class TaskQueue::Serializer {
public:
    // The elements of the top-level array; nullopt for an empty document or
    // a plain value. A top-level object or a damaged document throws Parse.
    static std::optional<std::vector<Json>> load(std::string_view content);
    static std::string save(const std::vector<Json>& items);
    static std::string filename(std::string_view stub) { return std::string(stub) + kExtension; }
    // The inverse of ServerTasks::encode_param.
    static Json decode_param(std::string_view text);

    static constexpr const char* kExtension = ".json";
};

// Whole seconds as the schedule stores them: a number or decimal digits
// without a leading zero, from 0 to kMaxSeconds. "5\n", "00", "1e20", -1
// and larger values are refused (nullopt).
std::optional<int64_t> whole_seconds(const Json& value);
inline constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

}  // namespace Orvane
