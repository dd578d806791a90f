// One guarded write through the lock protocol, for the tests that watch its
// system calls under strace. What went wrong, if anything, goes to stdout.
//   lock_traced safeclose TARGET -> safeopen "+<", write "traced\n", safeclose
//   lock_traced statefile TARGET -> one update of a state-file counter to 5
#include <iostream>
#include <string>

#include "../files/LockTestSupport.hpp"
#include "core/Exception.hpp"
#include "files/lock/SafeFile.hpp"
#include "files/lock/StateFile.hpp"

namespace {

using namespace Orvane;

int write_and_close(const std::string& target) {
    SafeFile::Handle fh;
    auto lock = SafeFile::safeopen(fh, "+<", target);
    if (!lock) {
        std::cout << "safeopen gave no lock\n";
        return 1;
    }
    fh.truncate_all();
    fh.write_all("traced\n");
    if (!SafeFile::safeclose(fh, *lock)) {
        std::cout << "safeclose failed\n";
        return 1;
    }
    return 0;
}

int update_state(const std::string& target) {
    LockTest::Counter c;
    StateFile s({.state_file = target, .data_obj = &c, .locker = LockTest::fast_locker()});
    auto g = s.synch_with_guard();
    c.value = 5;
    g.update_file();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string body = argv[1];
    try {
        if (body == "safeclose") return write_and_close(argv[2]);
        if (body == "statefile") return update_state(argv[2]);
    } catch (const std::exception& e) {
        std::cout << Orvane::get_string(e) << "\n";
        return 1;
    }
    return 2;
}
