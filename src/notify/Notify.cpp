/*
 * Passes each notification to one process-wide delivery function, or writes it to the log while
 * none is set.
 */
#include "notify/Notify.hpp"

#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "files/codec/JSON.hpp"

namespace Orvane::Notify {
namespace {
Delivery& delivery() {
    static Delivery d;
    return d;
}
}  // namespace

void set_delivery(Delivery d) { delivery() = std::move(d); }

void notification_class(std::string class_name, Json constructor_args) {
    Notification n{std::move(class_name), std::move(constructor_args)};
    try {
        if (delivery())
            delivery()(n);
        else
            Debug::log_info("Notification “" + n.class_name + "”: " + JSON::SafeDump(n.constructor_args));
    } catch (const std::exception& e) {
        Debug::log_warn("The notification “" + n.class_name + "” could not be sent: " + get_string(e));
    }
}

}  // namespace Orvane::Notify
