// The application the process serves: the user panel, webmail or the admin
// panel, with the names each answers to.
//
//   Orvane::App::set_appname("orvaned");     // -> "orvane"
//   Orvane::App::is_orvane();                // true
//   Orvane::App::get_normalized_name();      // "orvane"
#pragma once

#include <string>
#include <string_view>

namespace Orvane::App {

// The canonical name of the current application ("" until set).
std::string& appname();
// What the process does within it ("" until set).
std::string& context();

bool is_orvane();    // the user panel: "orvane", "orvaned"
bool is_webmail();   // "webmail", "webmaild"
bool is_overdesk();  // the admin panel: "overdesk", "overdeskd", "admin"

// The short name of the current application; throws for any other appname,
// naming it.
std::string get_normalized_name();
// "Orvane", "Webmail" or "Overdesk"; throws like get_normalized_name.
std::string get_context_display_name();
// An accepted alias becomes its canonical name; "" and unknown values come
// back unchanged.
std::string get_canonical_appname(std::string_view value);
// Stores the canonical form of `value` and returns it.
std::string set_appname(std::string_view value);

}  // namespace Orvane::App
