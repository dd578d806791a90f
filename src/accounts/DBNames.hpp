// Database names of an account: whether they carry the user's name as a
// prefix ("bob_shop"), a server-wide setting of the main configuration.
// (The owner name of the databases is in accounts/DBUtils.hpp.)
//
//   if (Orvane::DB::Prefix::Conf::use_prefix()) name = owner + "_" + name;
#pragma once

namespace Orvane::DB::Prefix::Conf {

// The main configuration's `database_prefix` (on when the file or the key is
// missing); read once per process.
bool use_prefix();
// Forgets the cached answer.
void _clear_cache();

}  // namespace Orvane::DB::Prefix::Conf
