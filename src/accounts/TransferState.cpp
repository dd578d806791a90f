#include "accounts/TransferState.hpp"

#include <atomic>

namespace Overdesk::Transfers::State {

namespace {
std::atomic<bool> g_in_transfer{false};
}

int start_transfer() {
    g_in_transfer = true;
    return 1;
}

int end_transfer() {
    g_in_transfer = false;
    return 1;
}

bool transfer_in_progress() { return g_in_transfer; }

}  // namespace Overdesk::Transfers::State
