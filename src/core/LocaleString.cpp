/*
 * Stores a template with its arguments and turns them into text or JSON on demand. Both string
 * forms go through render, which asks for the locale handle each time and falls back to raw
 * substitution when there is none or it fails. The JSON form depends on a process-wide count of
 * live freeze guards: plain text at zero, otherwise a list that thaw can turn back into a phrase.
 */
#include "core/LocaleString.hpp"

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/LocaleHandle.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"

namespace Orvane {
namespace {

// A count rather than a flag, so guards can overlap: with two alive, the end of one leaves 1 and
// phrases still freeze.
int g_freezers = 0;

enum class Language { User, English };

std::string render(const LocaleString& p, Language language) {
    // Declared outside the try block so that the handler can tell a failed lookup (still null)
    // from a failed rendering.
    std::shared_ptr<LocaleHandle> handle;
    try {
        handle = LocaleHandle::get_handle();
        if (handle)
            return language == Language::User ? handle->makevar(p.template_text(), p.args())
                                              : handle->makethis_base(p.template_text(), p.args());
    } catch (const std::exception& failure) {
        ErrnoGuard keep;
        try {
            Debug::log_warn(std::string("Orvane::LocaleString: ") +
                            (handle ? "the phrase could not be rendered: " : "no locale handle: ") + failure.what());
        } catch (...) {
        }
    }
    // Reached without a handle and after a failure, so a broken catalogue costs the translation
    // but not the message.
    return ExceptionMessage::Raw::convert_localized_to_raw(p.template_text(), p.args());
}

}  // namespace

LocaleString::LocaleString(std::string tmpl, std::vector<std::string> args)
    : template_(std::move(tmpl)), args_(std::move(args)) {
    if (template_.empty()) throw PlainError("Orvane::LocaleString: the phrase template is empty.");
}

std::vector<std::string> LocaleString::to_list() const {
    std::vector<std::string> out;
    out.reserve(args_.size() + 1);
    out.push_back(template_);
    out.insert(out.end(), args_.begin(), args_.end());
    return out;
}

std::vector<std::string> LocaleString::to_list(Context::Want want) const {
    Context::must_be_list(want);
    return to_list();
}

std::string LocaleString::to_string() const { return render(*this, Language::User); }
std::string LocaleString::to_en_string() const { return render(*this, Language::English); }

Json LocaleString::TO_JSON() const {
    if (!json_freezes()) return to_string();
    // With one argument the list has three elements: class name, template, argument. The order
    // must match what is_frozen and thaw read.
    Json frozen = Json::array({CLASS_NAME});
    for (const std::string& part : to_list()) frozen.push_back(part);
    return frozen;
}

LocaleString LocaleString::clone_with_args(std::vector<std::string> args) const {
    return LocaleString(template_, std::move(args));
}

bool LocaleString::is_frozen(const Json& value) {
    return value.is_array() && value.size() >= 2 && value[0].is_string() && value[0].get<std::string>() == CLASS_NAME;
}

LocaleString LocaleString::thaw(const Json& frozen) {
    // is_frozen goes first because it guarantees that element 1 exists. The empty template is
    // refused here so that the caller gets InvalidParameter rather than the constructor's
    // PlainError.
    if (!is_frozen(frozen) || !frozen[1].is_string() || frozen[1].get<std::string>().empty())
        throw_raw("InvalidParameter", "Orvane::LocaleString::thaw: the value is not a frozen phrase.");
    std::vector<std::string> args;
    // Arguments start at index 2. Ones that are not strings, as in hand-written data, become text.
    for (size_t i = 2; i < frozen.size(); ++i)
        args.push_back(frozen[i].is_string() ? frozen[i].get<std::string>() : Text::to_text(frozen[i]));
    return LocaleString(frozen[1].get<std::string>(), std::move(args));
}

std::unique_ptr<Finally> LocaleString::set_json_to_freeze() {
    ++g_freezers;
    return std::make_unique<Finally>([] { --g_freezers; });
}

bool LocaleString::json_freezes() { return g_freezers > 0; }

// nlohmann::json finds this by argument-dependent lookup, which lets a phrase be assigned straight
// to a Json.
void to_json(Json& j, const LocaleString& phrase) { j = phrase.TO_JSON(); }

}  // namespace Orvane
