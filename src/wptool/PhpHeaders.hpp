// The file headers of WordPress themes and plugins: the "Name: value" lines
// in the comments at the top of a plugin's main PHP file or a theme's style
// sheet. Only the first SCAN_LIMIT bytes are looked at, as WordPress itself
// does, so a huge or endless file costs no more than a small one.
//
//   Json h = Orvane::Quillbox::PhpHeaders::parse(file_text);
//   show(h["name"], h["version"]);   // "" when the file does not say
//
// Both functions are pure over their input text, so they can be fuzzed.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::Quillbox::PhpHeaders {

// How much of a file is scanned for its header.
inline constexpr std::size_t SCAN_LIMIT = 8192;
// A header is complete once its fields pass this count: later comment
// blocks are not read.
inline constexpr std::size_t ENOUGH_FIELDS = 5;

// The recognised header names (lower case) and the record field each one
// fills.
const std::map<std::string, std::string>& meta_map();
// The fields every parsed header has, with their values when the file does
// not set them.
const Json& defaults();

// The bodies of the comments of a PHP or CSS text, in order: "/* */" and
// "/** */" blocks (a block cut off by the end of the text counts up to
// there), and runs of consecutive "//" or "#" line comments as one block.
// Comment markers inside quoted strings are not comments. A leading UTF-8
// byte-order mark is skipped; CRLF line ends read as LF.
std::vector<std::string> comment_blocks(std::string_view text);

// The recognised fields that the comments of a file's text set (only its
// first `limit` bytes are read), mapped through meta_map: "Key: value"
// lines, the key after any leading blanks and stars, matched without case;
// lines without a key or a value are skipped. Blocks are read until one
// brings the count above ENOUGH_FIELDS. An empty record when none is set.
Json parse_fields(std::string_view text, std::size_t limit = SCAN_LIMIT);

// parse_fields over the defaults: what a file's header record holds.
Json parse(std::string_view text, std::size_t limit = SCAN_LIMIT);

}  // namespace Orvane::Quillbox::PhpHeaders
