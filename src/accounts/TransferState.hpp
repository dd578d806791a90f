// Whether this process is running an account transfer: one process-wide
// switch, off at start. User-name rules are looser while it is on (names
// that arrive from another server are taken as they are).
//
//   Overdesk::Transfers::State::start_transfer();
//   ... restore the account ...
//   Overdesk::Transfers::State::end_transfer();
#pragma once

namespace Overdesk::Transfers::State {

// Switch the flag on or off; both return 1.
int start_transfer();
int end_transfer();
// The flag.
bool transfer_in_progress();

}  // namespace Overdesk::Transfers::State
