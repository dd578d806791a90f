// Recording fakes of the outside calls of the server-task plug-ins (all but
// the services one, whose fake lives with its tests and the drain helper).
// Each fake hands one line per call to a sink and answers from the fields a
// test sets; `install` puts every fake in place, `uninstall` restores the
// production forms.
//
//   PluginFakes::All fakes([&](const std::string& line) { calls.push_back(line); });
//   fakes.install();
#pragma once

#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Exception.hpp"
#include "taskqueue/plugins/MorrowTasks.hpp"
#include "taskqueue/plugins/OvDBTasks.hpp"
#include "taskqueue/plugins/PluginTasks.hpp"
#include "taskqueue/plugins/Quillbox.hpp"
#include "taskqueue/plugins/ServerProfile.hpp"

namespace PluginFakes {

using Sink = std::function<void(const std::string&)>;
namespace TP = Orvane::TaskProcessors;

// Puts a space before each word, so the result can follow a call name directly and an empty list
// adds nothing: "updateuserdomains" with {"--force", "bob"} gives "updateuserdomains --force bob".
// Words are not quoted, so {"a b"} and {"a", "b"} give the same line.
inline std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += " " + w;
    return out;
}

// Each override hands its line to the sink before it throws, calls back or returns, so a call made
// to fail still shows up in the recording, in its place among the others.
class OvDB : public TP::OvDBTasks::Actions {
public:
    // The sink must hold a callable: invoking an empty std::function throws std::bad_function_call
    // at the first recorded call.
    explicit OvDB(Sink rec) : rec_(std::move(rec)) {}
    std::vector<std::string> ftp_entries;
    // What each harvest of the user-data cache queue yields, in turn; then
    // nothing.
    std::deque<std::vector<std::string>> userdata_rounds;
    bool update_fails = false;
    bool ftp_fails = false;

    // The entries are not used up: a second harvest passes the same ones to the callback again,
    // unlike the rounds of the user-data queue. With ftp_fails set, the callback is not reached at
    // all.
    void harvest_ftp_queue(const TP::OvDBTasks::Callback& each) override {
        rec_("ftp-harvest");
        if (ftp_fails) throw Orvane::PlainError("FTP queue unreadable");
        for (const auto& e : ftp_entries) each(e);
    }
    void ftp_passwd_remove(const std::string& user, const std::string& ip) override {
        rec_("ftp-remove " + user + " " + ip);
    }
    void ftp_passwd_create(const std::string& user) override { rec_("ftp-create " + user); }
    // With rounds {{"a", "b"}, {"c"}}, the first harvest yields a and b, the second c and the
    // third nothing, yet all three record a line. An empty round yields nothing too, but takes up
    // one harvest.
    void harvest_userdata_cache_queue(const TP::OvDBTasks::Callback& each) override {
        rec_("userdata-harvest");
        if (userdata_rounds.empty()) return;
        for (const auto& u : userdata_rounds.front()) each(u);
        // Dropped only after the loop, which still refers to the strings in this round. If the
        // callback throws, the round stays and the next harvest yields it again from its start.
        userdata_rounds.pop_front();
    }
    void update_userdata_cache(const std::vector<std::string>& users) override {
        rec_("userdata-update" + joined(users));
        if (update_fails) throw Orvane::PlainError("cache update failed");
    }
    void update_dedicated_ips_and_dependencies_or_warn() override { rec_("dip-update"); }
    void updateuserdomains(const std::vector<std::string>& args) override { rec_("updateuserdomains" + joined(args)); }
    void rebuild_ip_pool() override { rec_("ippool-rebuild"); }
    // Starts no process; the command and its arguments are only recorded, and the caller is told
    // of success with 0.
    int checked_system(const Orvane::TaskQueue::Processor::SystemArgs& a) override {
        rec_("run " + a.cmd + joined(a.args));
        return 0;
    }

private:
    Sink rec_;
};

class Plugins : public TP::PluginTasks::Actions {
public:
    explicit Plugins(Sink rec) : rec_(std::move(rec)) {}
    // Set by the test alone: install_plugins and uninstall_plugins leave `installed` as it is, so
    // a name does not become installed by a recorded install.
    std::set<std::string> installed, flags;
    bool role_enabled = true;
    // Makes uninstall_plugins throw as well.
    bool install_fails = false;

    void install_plugins(const std::string& name) override {
        rec_("plugin-install " + name);
        if (install_fails) throw Orvane::PlainError("installer failed");
    }
    void uninstall_plugins(const std::string& name) override {
        rec_("plugin-uninstall " + name);
        if (install_fails) throw Orvane::PlainError("installer failed");
    }
    // Queries are recorded too, with a question mark after the call name, so an exact comparison
    // of the lines has to include them.
    bool is_plugin_installed(const std::string& name) override {
        rec_("plugin-installed? " + name);
        return installed.count(name) > 0;
    }
    bool is_feature_enabled(const std::string& flag) override {
        rec_("flag? " + flag);
        return flags.count(flag) > 0;
    }
    bool web_server_role_enabled() override {
        rec_("webserver-role?");
        return role_enabled;
    }

private:
    Sink rec_;
};

class Profile : public TP::ServerProfile::Actions {
public:
    explicit Profile(Sink rec) : rec_(std::move(rec)) {}
    std::vector<std::string> roles{"MailReceive", "DNS"};
    bool roles_fail = false;

    std::vector<std::string> get_optional_roles_for_profile(const std::string& type) override {
        rec_("profile-roles " + type);
        if (roles_fail) throw Orvane::PlainError("no such profile");
        return roles;
    }
    // The background value ends the line, after the roles: type "X" with roles {"DNS"} and
    // background 1 gives "profile-activate X DNS 1". roles_fail has no effect here.
    std::string start_profile_activation(const std::string& type, const std::vector<std::string>& r,
                                         int background) override {
        rec_("profile-activate " + type + joined(r) + " " + std::to_string(background));
        return "activation-log-42";
    }

private:
    Sink rec_;
};

class Morrow : public TP::MorrowTasks::Actions {
public:
    explicit Morrow(Sink rec) : rec_(std::move(rec)) {}
    void promote_staged_config() override { rec_("morrow-promote"); }

private:
    Sink rec_;
};

// The installer writes one event into the log descriptor it was given, so
// that a test sees where the stream went.
class Quillbox : public TP::Quillbox::Actions {
public:
    explicit Quillbox(Sink rec) : rec_(std::move(rec)) {}
    bool install_result = true;

    // Holds its own copy of the sink and of the result, so it does not depend on the Quillbox
    // object that made it, and a later change of install_result does not reach it.
    class Installer : public TP::Quillbox::Installer {
    public:
        Installer(Sink rec, std::string who, bool result) : rec_(std::move(rec)), who_(std::move(who)), result_(result) {}
        // The descriptor stays open, since closing it is left to the caller. The line is recorded
        // first, so it appears even when the write fails and this throws.
        void sse_log_file(const std::string& path, int fd) override {
            rec_("quillbox-log " + who_ + " " + path);
            const std::string event = "event: install " + who_ + "\n";
            if (::write(fd, event.data(), event.size()) < 0) throw Orvane::PlainError("log write failed");
        }
        bool install_quillbox_instance() override {
            rec_("quillbox-install " + who_);
            return result_;
        }
        void remove() override { rec_("quillbox-remove " + who_); }

    private:
        Sink rec_;
        std::string who_;
        bool result_;
    };

    // Making an installer records nothing; the label built here shows up in the lines of its later
    // calls, such as "quillbox-install bob domain=example.com".
    std::unique_ptr<TP::Quillbox::Installer> installer_for_domain(const std::string& user, const std::string& domain,
                                                                  Orvane::LoggerAdapter::Lazy* logger) override {
        return std::make_unique<Installer>(rec_, user + " domain=" + domain + logged(logger), install_result);
    }
    std::unique_ptr<TP::Quillbox::Installer> installer_for_instance(const std::string& user, long long id,
                                                                    Orvane::LoggerAdapter::Lazy* logger) override {
        return std::make_unique<Installer>(rec_, user + " id=" + std::to_string(id) + logged(logger), install_result);
    }
    void clear_cache(const std::string& user, long long id, const std::string& type) override {
        rec_("quillbox-clear-cache " + user + " " + std::to_string(id) + " type=" + type);
    }

private:
    // The logger is only tested for null, not used; a missing one becomes visible in each line of
    // that installer.
    static std::string logged(Orvane::LoggerAdapter::Lazy* logger) { return logger ? "" : " (no logger)"; }
    Sink rec_;
};

// Every fake at once.
struct All {
    // Each fake gets its own copy of the sink, so whatever the sink captures by reference must
    // outlive the fakes, and state it captures by value is not shared between them.
    explicit All(const Sink& rec)
        : ovdb(std::make_shared<OvDB>(rec)),
          plugins(std::make_shared<Plugins>(rec)),
          profile(std::make_shared<Profile>(rec)),
          morrow(std::make_shared<Morrow>(rec)),
          quillbox(std::make_shared<Quillbox>(rec)) {}
    // Passes on shared pointers to the same objects the members hold, so answers changed through
    // the members after installing still take effect. Destroying this struct does not uninstall
    // anything; that takes a call to uninstall.
    void install() const {
        TP::OvDBTasks::set_actions(ovdb);
        TP::PluginTasks::set_actions(plugins);
        TP::ServerProfile::set_actions(profile);
        TP::MorrowTasks::set_actions(morrow);
        TP::Quillbox::set_actions(quillbox);
    }
    // Static, so a teardown can call it without having the All object at hand.
    static void uninstall() {
        TP::OvDBTasks::set_actions(nullptr);
        TP::PluginTasks::set_actions(nullptr);
        TP::ServerProfile::set_actions(nullptr);
        TP::MorrowTasks::set_actions(nullptr);
        TP::Quillbox::set_actions(nullptr);
    }
    std::shared_ptr<OvDB> ovdb;
    std::shared_ptr<Plugins> plugins;
    std::shared_ptr<Profile> profile;
    std::shared_ptr<Morrow> morrow;
    std::shared_ptr<Quillbox> quillbox;
};

// The components of these plug-ins, for loading.
inline const std::vector<std::string>& components() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid between tests.
    static const std::vector<std::string> c{TP::OvDBTasks::kComponent, TP::PluginTasks::kComponent,
                                            TP::ServerProfile::kComponent, TP::MorrowTasks::kComponent,
                                            TP::Quillbox::kComponent};
    return c;
}

}  // namespace PluginFakes
