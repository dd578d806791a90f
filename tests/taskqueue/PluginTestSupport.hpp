// The fixture of the server-task plug-in tests: a re-rooted panel, every
// plug-in component registered, and recording fakes in place of the outside
// world; helpers ask a processor its questions about a command line and run
// its work in the test's own process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/PluginFakes.hpp"
#include "QueueTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "taskqueue/Task.hpp"

namespace PluginTest {

using QueueTest::Task;
using Orvane::TaskQueue;

class PluginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool loaded = false;
        if (!loaded) {
            for (const auto& c : PluginFakes::components())
                ASSERT_EQ(TaskQueue::PluginManager::load_plugin_by_name(c), true) << c;
            loaded = true;
        }
        fakes.install();
        std::filesystem::create_directories(Orvane::ConfigFiles::server_task_scripts_dir());
    }
    void TearDown() override { PluginFakes::All::uninstall(); }

    static Task task(const std::string& line, int id = 1) { return Task({.cmd = line, .id = id}); }
    static TaskQueue::Processor& processor(const std::string& command) {
        auto p = TaskQueue::get_task_processor(command);
        if (!p) throw std::runtime_error("no processor for " + command);
        return *p;
    }
    static bool valid(const std::string& line) {
        Task t = task(line);
        return processor(t.command()).is_valid_args(t);
    }
    static std::vector<std::string> tags(const std::string& line) {
        Task t = task(line);
        return processor(t.command()).deferral_tags(t);
    }
    // The processor's work, here, with the fixture's logger (or none).
    void work(const std::string& line, bool with_logger = true) {
        Task t = task(line);
        dynamic_cast<TaskQueue::ChildProcessor&>(processor(t.command()))
            ._do_child_task(t, with_logger ? &p.logger : nullptr);
    }
    // The commands a component registers, in order.
    static std::vector<std::string> commands_of(const std::vector<TaskQueue::PluginManager::Entry>& entries) {
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.command);
        return names;
    }
    // An executable script under the product's scripts directory.
    static void make_script(const std::string& name, const std::string& body) {
        const std::string path = Orvane::ConfigFiles::server_task_script(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }

    QueueTest::Panel p;
    std::vector<std::string> calls;
    PluginFakes::All fakes{[this](const std::string& line) { calls.push_back(line); }};
};

// One row of an argument table: whether the queue takes `line`, and how
// many deferral tags the task carries.
struct ArgCase {
    std::string line;
    bool valid;
    size_t tags;
};

inline void check_args(const std::vector<ArgCase>& cases) {
    for (const auto& c : cases) {
        Task t({.cmd = c.line, .id = 1});
        auto& proc = *TaskQueue::get_task_processor(t.command());
        EXPECT_EQ(proc.is_valid_args(t), c.valid) << c.line;
        EXPECT_EQ(proc.deferral_tags(t).size(), c.tags) << c.line;
    }
}

// One row of a duplicate-and-override table: how the processor of `new_line`
// judges an older task `old_line`.
struct DupeCase {
    const char* new_line;
    const char* old_line;
    bool dupe;
    bool overrides;
};

inline void check_dupes(const std::vector<DupeCase>& cases) {
    for (const auto& c : cases) {
        Task n({.cmd = c.new_line, .id = 2}), o({.cmd = c.old_line, .id = 1});
        auto& proc = *TaskQueue::get_task_processor(n.command());
        EXPECT_EQ(proc.is_dupe(n, o), c.dupe) << c.new_line << " vs " << c.old_line;
        EXPECT_EQ(proc.overrides(n, o), c.overrides) << c.new_line << " vs " << c.old_line;
    }
}

}  // namespace PluginTest
