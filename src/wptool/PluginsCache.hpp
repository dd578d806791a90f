// The cached plugin and theme listings of one WordPress instance. The panel
// keeps the detailed listings (headers, icons, auto-update states) of each
// instance in a small JSON file so that its pages need not run the tool
// every time; a change of themes or plugins throws that file away.
//
//   Orvane::Quillbox::Instance::clear_wp_plugins_cache_for_id(7);
#pragma once

#include <cstdint>
#include <string>

namespace Orvane::Quillbox::Instance {

// The cache file of instance `id`; InvalidParameter for an id below 1.
std::string wp_plugins_cache_file(std::int64_t id);
// Removes the cached listing of instance `id`. True when a file was removed,
// false when there was none; other failures throw naming the file.
bool clear_wp_plugins_cache_for_id(std::int64_t id);

}  // namespace Orvane::Quillbox::Instance
