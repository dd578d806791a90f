// The password cache's full build on any password, shadow and disk-copy
// files: the input is the password file, a NUL byte, the shadow file, a NUL
// byte and the disk copy (each part may be missing; a missing shadow file or
// copy is no file). The build either refuses with the system's own error or
// gives entries whose keys name their records, and the single look-ups
// answer for the user they were asked about.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "FuzzSupport.hpp"
#include "accounts/PwCache.hpp"
#include "core/LoadModule.hpp"
#include "core/Paths.hpp"
#include "files/codec/JSON.hpp"

namespace {

namespace PC = Orvane::PwCache;

// Fixed times, so that a disk copy in the input can name the ones it must
// carry to be used (1e18 and 1e18 + 1e9 nanoseconds), and is newer than both.
void set_mtime(const std::string& path, time_t sec) {
    const struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    OrvaneFuzz::require(::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0, "utimensat");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    static const std::string etc = [] {
        quiet_logs();
        static Orvane::Paths::ScopedTestRoot root(work_dir());
        static PC::Helpers::ScopedConfDir conf(work_dir() + "/etc");
        std::filesystem::create_directories(work_dir() + "/etc");
        std::filesystem::create_directories(PC::Helpers::default_product_dir());
        Orvane::LoadModule::load_module(Orvane::JSON::kModuleName);
        return work_dir() + "/etc";
    }();
    std::string_view rest = text_of(data, size);
    const size_t first_nul = rest.find('\0');
    const std::string_view passwd = rest.substr(0, first_nul);
    rest = first_nul == std::string_view::npos ? std::string_view() : rest.substr(first_nul + 1);
    const bool has_shadow = first_nul != std::string_view::npos;
    const size_t second_nul = rest.find('\0');
    const std::string_view shadow = rest.substr(0, second_nul);
    const bool has_copy = second_nul != std::string_view::npos;
    const std::string_view copy = has_copy ? rest.substr(second_nul + 1) : std::string_view();

    write_file(etc + "/passwd", passwd);
    set_mtime(etc + "/passwd", 1000000000);
    if (has_shadow) {
        write_file(etc + "/shadow", shadow);
        set_mtime(etc + "/shadow", 1000000001);
    } else {
        std::filesystem::remove(etc + "/shadow");
    }
    const std::string disk_copy = PC::Build::cache_file(has_shadow, true);
    std::filesystem::remove(PC::Build::cache_file(true, true));
    std::filesystem::remove(PC::Build::cache_file(false, true));
    if (has_copy) {
        write_file(disk_copy, copy);
        require(::chmod(disk_copy.c_str(), 0600) == 0, "chmod");
        set_mtime(disk_copy, 2000000000);
    }

    PC::Cache::clear();
    if (accepted([] { PC::Build::init_pwcache(); })) {
        for (const auto& [key, entry] : PC::Cache::get_cache()) {
            require(entry != nullptr, "an entry holds a record");
            const PC::PwRecord& r = entry->contents;
            require(key == PC::name_key(r.name) || key == PC::uid_key(r.uid), "a key names its record");
        }
        (void)accepted([] { (void)PC::Build::fetch_pwcache(); });
    }
    PC::Cache::clear();

    const std::string_view first_name = passwd.substr(0, passwd.find_first_of(":\n"));
    if (const auto r = PC::getpwnam(first_name)) require(r->name == first_name, "a user found by name has it");
    if (const auto r = PC::getpwuid(0)) require(r->uid == 0, "a user found by id has it");
    PC::Cache::clear();
    return 0;
}
