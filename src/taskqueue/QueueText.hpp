// Percent-encoding of one word of a task's command line, so that a
// structured argument travels as one word.
#pragma once

#include <string>
#include <string_view>

namespace Orvane::QueueText {

// Every byte except unreserved characters (A-Z a-z 0-9 - _ . ~) becomes %XX.
std::string uri_encode(std::string_view text);
// %XX becomes the byte, "+" a space; a malformed escape stays as it is.
std::string uri_decode(std::string_view text);

}  // namespace Orvane::QueueText
