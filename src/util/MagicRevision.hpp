// Addresses of the panel's static files that change whenever the file does,
// so that a browser never shows a stale copy from its cache.
//
//   Orvane::MagicRevision::calculate_magic_url("/images/done.png");   // "/images/done.png?rev=1767200000"
#pragma once

#include <string>
#include <string_view>

namespace Orvane::MagicRevision {

// The directory that the panel's static addresses are files of.
std::string document_root();  // <Product>/base
// An absolute address of a file below document_root() with the file's
// modification time added as "?rev=<seconds>"; any other address (relative,
// holding "..", a query or a fragment, or naming no file) unchanged.
std::string calculate_magic_url(std::string_view url);

}  // namespace Orvane::MagicRevision
