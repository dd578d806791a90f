// The notification front-end as far as this system sends notifications: a
// notification is a class name and the map its class is made from. Delivery
// (contacts, mail) is not part of this system; without a delivery installed
// a notification is written to the panel log at info level, so it is never
// lost silently.
//
//   Orvane::Notify::notification_class("Config::MainConfigurationMissing", {{"critical", values}});
//   Orvane::Notify::set_delivery([](const Orvane::Notify::Notification& n) { queue(n); });
#pragma once

#include <functional>
#include <string>

#include "core/Json.hpp"

namespace Orvane::Notify {

struct Notification {
    std::string class_name;
    Json constructor_args = Json::object();
};

using Delivery = std::function<void(const Notification&)>;
// Replaces the delivery; an empty function puts the log back.
void set_delivery(Delivery delivery);

// Sends one notification. An error of the delivery is logged as a warning,
// never thrown: a notification must not break what sent it.
void notification_class(std::string class_name, Json constructor_args);

}  // namespace Orvane::Notify
