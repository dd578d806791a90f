// Installs the fake management tool (fake_quillbox) at the tool's path of
// the current test root, with the answers a test chooses, and reads back
// what each run of it saw. The path down to it is made traversable, so
// that a child dropped to an unprivileged user can run it too.
//
//   OrvaneTest::FakeQuillbox tool({{{"json", {{"id", 17}}}}});
//   client.info_for_instance(17);
//   auto runs = tool.records();   // runs[0]["argv"], ["uid"], ["cwd"], ["env"]
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.hpp"
#include "FakePeer.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Paths.hpp"

namespace OrvaneTest {

class FakeQuillbox {
public:
    using Json = nlohmann::json;

    explicit FakeQuillbox(const Json& answers = Json::array()) {
        namespace fs = std::filesystem;
        path_ = Orvane::ConfigFiles::quillbox_cli_binary();
        fs::create_directories(fs::path(path_).parent_path());
        const std::string top = Orvane::Paths::test_root();
        for (fs::path p = fs::path(path_).parent_path(); !top.empty() && p.string().size() >= top.size();
             p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        fs::copy_file(std::string(ORVANE_SUPPORT_DIR) + "/fake_quillbox", path_, fs::copy_options::overwrite_existing);
        ::chmod(path_.c_str(), 0755);
        set_answers(answers);
        std::filesystem::remove(record_path());
        write_file(record_path(), "");
        ::chmod(record_path().c_str(), 0666);
    }

    // `answers` must be a list: a braced single answer collapses to the
    // answer itself, which would otherwise fail every run.
    void set_answers(const Json& answers) {
        if (!answers.is_array()) throw std::invalid_argument("FakeQuillbox: answers must be a list");
        write_file(path_ + ".answers.json", answers.dump());
    }

    // One record per run so far.
    std::vector<Json> records() const { return read_json_lines(record_path()); }
    // The argument lists of the runs so far.
    std::vector<Json> argvs() const {
        std::vector<Json> out;
        for (const Json& r : records()) out.push_back(r["argv"]);
        return out;
    }
    // Forgets the runs so far.
    void clear_records() const { write_file(record_path(), ""); }

    const std::string& path() const { return path_; }

private:
    std::string record_path() const { return path_ + ".record.jsonl"; }
    std::string path_;
};

}  // namespace OrvaneTest
