// Whether a host name or address is served by this server, and the mail
// subdomain ("mail.example.com") of a domain.
//
//   Orvane::Domain::Local::domain_or_ip_is_on_local_server("localhost");   // true
//   Orvane::Domain::Mail::make_mail_subdomain("example.com");             // "mail.example.com"
#pragma once

#include <string>
#include <string_view>

namespace Orvane::Domain::Local {
// True for a loopback name or address; for an address, when it belongs to
// this server (Orvane::IP::LocalCheck); for any other name, when the first
// address the system resolver gives for it does (looked up once per
// process). A name that does not resolve, or an empty one, is not local.
bool domain_or_ip_is_on_local_server(std::string_view name_or_ip);
// Forgets the resolved addresses.
void clear_cache();
}  // namespace Orvane::Domain::Local

namespace Orvane::Domain::Mail {

inline constexpr std::string_view MAIL_PREFIX = "mail.";

bool is_mail_subdomain(std::string_view domain);
// The domain itself when it already is one.
std::string make_mail_subdomain(std::string_view domain);
// Whether the domain has a mail subdomain: false without an owner; else
// true unless the domain's parent (the domain less its first label) has
// the same owner, so that a subdomain of an account's own domain has none.
// (This server keeps no per-domain web data to consult first.) Positive
// answers are kept for the process.
bool mail_subdomain_exists(std::string_view domain);
void clear_cache();

}  // namespace Orvane::Domain::Mail
