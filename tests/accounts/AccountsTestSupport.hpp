// Fixture of the account look-up tests: a private test root with the
// panel's directories, fixture password and shadow files, account files,
// and every process-wide cache of the look-ups forgotten around each test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../config/ConfigTestSupport.hpp"
#include "accounts/DomainLocal.hpp"
#include "accounts/DomainOwner.hpp"
#include "accounts/PwCache.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadOvUserFile.hpp"

namespace AccountsTest {

using FilesTest::write_plain;

// bob and dave have account files; carol has none; guest is uid 65534.
inline const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "bob:x:1000:1000::/home/bob:/bin/bash\n"
    "carol:x:1001:1001::/home/carol:/bin/bash\n"
    "dave:x:1002:1002::/home/dave:/bin/bash\n"
    "erin:x:1003:1003::/home/erin:/bin/bash\n"
    "guest:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";

class Fixture : public ConfigTest::Fixture {
protected:
    Fixture() {
        namespace P = Orvane::Paths;
        std::filesystem::create_directories(Orvane::ConfigFiles::orvane_users());
        std::filesystem::create_directories(Orvane::ConfigFiles::VALIASES_DIR());
        ::chmod(tmp.path().c_str(), 0755);
        conf_ = std::make_unique<Orvane::PwCache::Helpers::ScopedConfDir>(P::root(P::Root::Etc));
        write_plain(P::under(P::Root::Etc, "passwd"), kPasswd);
        write_plain(P::under(P::Root::Etc, "shadow"), "root:*:19000:0:99999:7:::\n", 0600);
        clear_caches();
    }
    ~Fixture() override {
        clear_caches();
        conf_.reset();
    }
    static void clear_caches() {
        Orvane::PwCache::Cache::clear();
        Orvane::PwCache::Helpers::uid_cache();
        Orvane::AcctUtils::DomainOwner::Tiny::clearcache();
        Orvane::Domain::Mail::clear_cache();
        Orvane::Domain::Local::clear_cache();
        Orvane::Config::LoadOvUserFile::CurrentUser::clear();
    }
    // An account file for `user` (mode 0644).
    void account(const std::string& user, const std::string& text) {
        write_plain(Orvane::ConfigFiles::orvane_users() + "/" + user, text);
    }
    // A virtual-alias file for `domain` owned by `uid`.
    void valias(const std::string& domain, uid_t uid) {
        std::string path = Orvane::ConfigFiles::VALIASES_DIR() + "/" + domain;
        write_plain(path, "*: :fail:\n");
        ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    }

private:
    std::unique_ptr<Orvane::PwCache::Helpers::ScopedConfDir> conf_;
};

}  // namespace AccountsTest
