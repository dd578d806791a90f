// Read-only access to the main server configuration for everyone but its
// writers: the shared map, from the memory cache while it belongs to the
// file as it is, else from a read-only guard (the JSON cache when valid,
// else the file itself).
//
//   std::shared_ptr<const Json> conf = Orvane::Config::LoadOvConf::loadovconf_not_copy();
//   std::string locale = conf->value("server_locale", "en");
//   Json mine = Orvane::Config::LoadOvConf::loadovconf();        // a copy to change
#pragma once

#include <memory>

#include "core/Json.hpp"

namespace Orvane::Config::LoadOvConf {

// A copy of the configuration (an empty map when there is none).
Json loadovconf();
// The shared map itself; it never changes once handed out (a newer
// configuration is a new map).
std::shared_ptr<const Json> loadovconf_not_copy();

}  // namespace Orvane::Config::LoadOvConf
