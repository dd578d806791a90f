/*
 * Resolves the facts of one site on demand, keeping each in an optional that is filled once and
 * then returned as it stands. Construction settles the pair of id and domain, looking up whichever
 * is left open; real_domain() and path() then start from user() and domain(). A failed lookup
 * throws before its optional is assigned. Filled values are not refreshed, so a later change in
 * the web data does not show in an existing object.
 */
#include "wptool/QuillboxRole.hpp"

#include <unistd.h>

#include "config/UserData.hpp"
#include "config/UserState.hpp"
#include "core/Exception.hpp"
#include "core/Text.hpp"

namespace Orvane::Binaries::Role {

namespace UD = Config::userdata::Load;

Quillbox::Quillbox(Args args)
    : user_(std::move(args.user)), instance_id_(args.instance_id), domain_(std::move(args.domain)) {
    if (user_ && user_->empty()) throw_exception("MissingParameter", Json{{"name", "user"}});
    if (instance_id_ && *instance_id_ < 0)
        throw_exception("InvalidParameter", "The instance id “[_1]” is not valid.",
                        {std::to_string(*instance_id_)});
    // A non-zero id wins over a domain given with it: id 7 with "b.example" drops the domain and
    // takes the one the account's map holds for 7. domain() is called here for its exception,
    // which stops construction for an id the map lacks.
    if (instance_id_ && *instance_id_ != 0) {
        domain_.reset();
        domain();
    } else if (domain_ && !domain_->empty()) {
        // An id of 0 may still be held here; without the reset instance_id() would find the
        // optional filled and return 0.
        instance_id_.reset();
        instance_id();
    } else {
        throw_exception("MissingParameter", Json{{"names", Json::array({"instance_id", "domain"})}});
    }
}

Quillbox::~Quillbox() = default;

const std::string& Quillbox::user() {
    if (!user_) {
        if (::geteuid() == 0)
            throw_exception("InvalidParameter", "The root user may not act as the owner of a WordPress site.");
        std::string name = current_username();
        if (name.empty()) throw_exception("MissingParameter", Json{{"name", "user"}});
        user_ = std::move(name);
    }
    return *user_;
}

std::int64_t Quillbox::instance_id() {
    if (!instance_id_) {
        if (!domain_ || domain_->empty()) throw_exception("MissingParameter", Json{{"name", "domain"}});
        std::string id = UD::get_quillboxid_for_domain(user(), *domain_);
        std::int64_t n = 0;
        try {
            n = std::stoll(id);
        } catch (const std::exception&) {
            // Text that stoll cannot convert, or a number out of range, becomes 0 and meets the
            // same refusal as an id below 1.
            n = 0;
        }
        if (n <= 0)
            throw_exception("InvalidParameter", "The domain “[_1]” has no WordPress instance.", {*domain_});
        instance_id_ = n;
    }
    return *instance_id_;
}

const std::string& Quillbox::domain() {
    if (!domain_) {
        if (!instance_id_ || *instance_id_ == 0) throw_exception("MissingParameter", Json{{"name", "instance_id"}});
        const std::string id = std::to_string(*instance_id_);
        auto found = UD::get_domain_for_quillboxid(user(), id);
        if (!found)
            throw_exception("InvalidParameter", "The user “[_1]” has no WordPress instance with the id “[_2]”.",
                            {user(), id});
        domain_ = std::move(*found);
    }
    return *domain_;
}

const std::string& Quillbox::real_domain() {
    if (!real_domain_) real_domain_ = UD::get_real_domain(user(), domain()).value_or(domain());
    return *real_domain_;
}

const std::string& Quillbox::path() {
    if (!path_) {
        Json record = UD::load_userdata_real_domain(user(), domain()).first;
        // A record that is not an object counts as one without a document root.
        std::string root = record.is_object() ? Text::to_text(record.value("documentroot", Json())) : std::string();
        if (root.empty())
            throw_exception("InvalidParameter", "The domain “[_1]” has no document root.", {domain()});
        path_ = std::move(root);
    }
    return *path_;
}

}  // namespace Orvane::Binaries::Role
