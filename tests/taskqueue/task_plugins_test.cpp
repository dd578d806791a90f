// The server-task plug-ins as the panel uses them: registered through the
// compiled-in plug-in manager, queued through ServerTasks in a process of
// their own, and run by the drain helper (what the queue-processing service
// does) in another, with every outside call recorded by the fakes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "PluginTestSupport.hpp"
#include "taskqueue/OvServicesTasks.hpp"
#include "taskqueue/ServerTasks.hpp"
#include "taskqueue/plugins/Scripts.hpp"

using namespace PluginTest;
using Orvane::Json;
namespace TP = Orvane::TaskProcessors;
namespace ServerTasks = Orvane::ServerTasks;
namespace Scripts = Orvane::TaskProcessors::Scripts;

namespace {

const std::vector<std::string> kPlugins = {"OvDBTasks", "PluginTasks", "ServerProfile", "MorrowTasks", "Quillbox"};

// Runs the drain helper on the panel; its output and exit code.
OrvaneTest::ChildResult drain(const QueueTest::Panel& p, const std::string& record) {
    const std::string root = p.tmp.path();
    return OrvaneTest::run_child([&] {
        ::execl(ORVANE_SUPPORT_DIR "/queue_drain", "queue_drain", "--record", record.c_str(), "--root", root.c_str(),
                static_cast<char*>(nullptr));
        return 127;
    });
}

// The record's lines, each split into what was called and the pid of the
// process that called it.
std::vector<std::pair<std::string, std::string>> record_lines(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(OrvaneTest::slurp(path));
    for (std::string line; std::getline(in, line);) {
        auto at = line.rfind(' ');
        out.emplace_back(line.substr(0, at), at == std::string::npos ? "" : line.substr(at + 1));
    }
    return out;
}

class TaskPlugins : public PluginsTest {};

}  // namespace

TEST_F(TaskPlugins, EachComponentRegistersItsProcessorsInOrder) {
    const std::map<std::string, std::vector<std::string>> expected = {
        {TP::OvDBTasks::kComponent,
         {"ftpupdate", "update_userdata_cache", "build_global_cache", "update_domain_ips", "updateuserdomains",
          "rebuildippool"}},
        {TP::PluginTasks::kComponent, {"install_plugin", "install_veyra_plugin", "uninstall_plugin"}},
        {TP::ServerProfile::kComponent, {"profile_changed"}},
        {TP::MorrowTasks::kComponent, {"update_morrow_data"}},
        {TP::Quillbox::kComponent,
         {"quillbox_install_on_domain", "quillbox_remove_from_domain", "quillbox_remove_instance",
          "quillbox_clear_cache"}},
    };
    ASSERT_EQ(TaskQueue::PluginManager::load_plugin_by_name(TP::OvServicesTasks::kComponent), true);
    auto loaded = TaskQueue::PluginManager::get_plugins_hash();
    std::set<std::string> seen(loaded[TP::OvServicesTasks::kComponent].begin(),
                               loaded[TP::OvServicesTasks::kComponent].end());
    for (const auto& [component, commands] : expected) {
        EXPECT_EQ(loaded[component], commands) << component;
        for (const auto& c : commands) {
            EXPECT_TRUE(seen.insert(c).second) << c << " is registered twice";
            EXPECT_TRUE(dynamic_cast<TaskQueue::ChildProcessor*>(TaskQueue::get_task_processor(c).get())) << c;
        }
    }
    // UpdateMorrowData stands directly in the processors' namespace, and
    // InstallVeyra is an Install.
    EXPECT_TRUE(dynamic_cast<TP::UpdateMorrowData*>(TaskQueue::get_task_processor("update_morrow_data").get()));
    EXPECT_TRUE(dynamic_cast<TP::PluginTasks::Install*>(TaskQueue::get_task_processor("install_veyra_plugin").get()));
}

// Refused when queued through ServerTasks, with the queue's message, and
// nothing is added to the queue.
TEST_F(TaskPlugins, BadArgumentsAreRefusedAtQueueTime) {
    const std::vector<std::string> bad = {
        "ftpupdate x",
        "update_userdata_cache bob",
        "build_global_cache now",
        "update_domain_ips 192.0.2.1",
        "updateuserdomains --all",
        "rebuildippool x",
        "install_plugin /usr/bin/evil",
        "install_veyra_plugin x",
        "uninstall_plugin unknown",
        "update_morrow_data x",
        "quillbox_install_on_domain bob bob.example /root/.ssh/authorized_keys",
        "quillbox_remove_from_domain bob ../../etc",
        "quillbox_remove_instance bob -1",
        "quillbox_clear_cache ../root 3",
    };
    auto r = OrvaneTest::run_child([&] {
        for (const auto& line : bad) {
            const std::string err = QueueTest::thrown_text([&] { ServerTasks::queue_task(kPlugins, {line}); });
            if (err != "Invalid arguments for the task “" + line + "”.") {
                std::printf("%s: %s\n", line.c_str(), err.c_str());
                return 1;
            }
        }
        // The queue took nothing; a good task still goes in.
        return ServerTasks::queue_task(kPlugins, {"rebuildippool"}) ? 0 : 2;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    Json queue = QueueTest::read_json(ServerTasks::queue_dir() + "/" + ServerTasks::kQueueName + ".json");
    ASSERT_TRUE(queue.is_array()) << queue;
    ASSERT_EQ(queue[2]["waiting_queue"].size(), 1u) << queue;
}

// One task of every processor, queued through ServerTasks in one process and
// drained by the helper in another: the queue ends empty and every action
// ran once, each processor's in a child of its own, with its arguments.
TEST_F(TaskPlugins, AQueueOfEveryProcessorDrainsCompletely) {
    const std::string record = p.tmp / "record";
    const std::string log = Orvane::ConfigFiles::quillbox_install_log_dir() + "/bob.log";
    make_script(Scripts::kBuildGlobalCache, "echo 'global-cache-built '$$ >> " + record);
    // A web node: the profile has roles to activate, and the automatic
    // install stops at the product type.
    const std::string type_file = Orvane::ConfigFiles::server_type_file();
    std::filesystem::create_directories(std::filesystem::path(type_file).parent_path());
    std::ofstream(type_file) << "products=orvane\nnode_mode=WEBNODE\n";

    // Each command with what its work calls.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"ftpupdate", {"ftp-harvest", "run " + Scripts::path(Scripts::kFtpUpdate)}},
        {"update_userdata_cache", {"userdata-harvest"}},
        {"build_global_cache", {"global-cache-built"}},
        {"update_domain_ips", {"dip-update"}},
        {"updateuserdomains --force", {"updateuserdomains --force"}},
        {"rebuildippool", {"ippool-rebuild"}},
        {"install_plugin monitoring_agent", {"plugin-install monitoring_agent"}},
        {"install_veyra_plugin", {"flag? no_auto_install_veyra"}},
        {"uninstall_plugin morrow", {"plugin-uninstall morrow"}},
        {"profile_changed", {"profile-roles WEBNODE", "profile-activate WEBNODE MailReceive DNS 1"}},
        {"update_morrow_data", {"morrow-promote"}},
        {"quillbox_install_on_domain bob bob.example " + log,
         {"quillbox-log bob domain=bob.example " + log, "quillbox-install bob domain=bob.example"}},
        {"quillbox_remove_from_domain bob bob.example", {"quillbox-remove bob domain=bob.example"}},
        {"quillbox_remove_instance bob 7", {"quillbox-remove bob id=7"}},
        {"quillbox_clear_cache bob 7 object", {"quillbox-clear-cache bob 7 type=object"}},
    };
    auto q = OrvaneTest::run_child([&] {
        std::vector<std::string> lines;
        for (const auto& e : expected) lines.push_back(e.first);
        auto ids = ServerTasks::queue_tasks_and_get_ids(kPlugins, lines);
        for (const auto& id : ids)
            if (!id) return 1;
        return ids.size() == expected.size() ? 0 : 2;
    });
    ASSERT_EQ(q.exit_code(), 0) << q.out << q.err;

    auto r = drain(p, record);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_EQ(r.out, "moved 0 started " + std::to_string(expected.size()) + "\n");

    auto lines = record_lines(record);
    std::map<std::string, int> count;
    std::map<std::string, std::string> pid_of;
    for (const auto& [call, pid] : lines) {
        ++count[call];
        pid_of[call] = pid;
    }
    std::set<std::string> pids;
    size_t calls_expected = 0;
    for (const auto& [command, its_calls] : expected) {
        for (const auto& c : its_calls) {
            EXPECT_EQ(count[c], 1) << command << ": " << c << "\n" << OrvaneTest::slurp(record);
            // The calls of one task come from one child.
            EXPECT_EQ(pid_of[c], pid_of[its_calls.front()]) << c;
        }
        pids.insert(pid_of[its_calls.front()]);
        calls_expected += its_calls.size();
    }
    EXPECT_EQ(lines.size(), calls_expected) << OrvaneTest::slurp(record);
    EXPECT_EQ(pids.size(), expected.size()) << "each task runs in a child of its own";

    Json queue = QueueTest::read_json(ServerTasks::queue_dir() + "/" + ServerTasks::kQueueName + ".json");
    ASSERT_TRUE(queue.is_array()) << queue;
    EXPECT_EQ(queue[2]["waiting_queue"].size(), 0u);
    EXPECT_EQ(queue[2]["processing_queue"].size(), 0u);
    EXPECT_EQ(queue[2]["deferral_queue"].size(), 0u);
}
