// The cached plugin and theme listing of one WordPress instance: one JSON
// file per instance id in a root-kept directory, for the panel's pages that
// show a site's plugins without running the tool each time. A change of
// theme or plugins throws that file away, so the next page builds it anew.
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
