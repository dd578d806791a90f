// Exceptions built from huge arguments (a whole input that failed to parse,
// a large record): what creating them costs, and how long the descriptions
// of their arguments get.
#include <gtest/gtest.h>

#include <string>

#include "../support/Child.hpp"
#include "../support/Usage.hpp"
#include "core/Exception.hpp"

using Orvane::Exception;
using Orvane::Json;
using Orvane::PlainError;

namespace {

constexpr size_t kHuge = size_t{64} << 20;

// Creating one of these creates another exception while the first is under
// way, which reports both creations with their arguments.
class CreatesAnotherOnTheWay : public Exception {
protected:
    std::optional<Phrase> default_phrase(const Json&) const override {
        Exception::create("Orvane::Exception", std::string(kHuge, 'm'));
        return std::nullopt;
    }
};

}  // namespace

TEST(ExceptionDescription, HugeArgumentsAreDescribedInAFewHundredBytesWithoutBeingSerialisedWhole) {
    Exception::register_type("Test::CreatesAnotherOnTheWay", "Orvane::Exception",
                             [] { return std::make_shared<CreatesAnotherOnTheWay>(); });
    auto r = OrvaneTest::run_child([] {
        OrvaneTest::Usage before = OrvaneTest::usage_now();
        std::string report;
        try {
            // NUL bytes serialise as six bytes each in JSON.
            Exception::create("Test::CreatesAnotherOnTheWay",
                              Json{{"data", std::string(kHuge, '\0')}, {"list", Json::array({1, 2, 3})}});
        } catch (const PlainError& e) {
            report = e.what();
        }
        OrvaneTest::Usage after = OrvaneTest::usage_now();
        std::printf("%ld\n%s", after.peak_rss_kib - before.peak_rss_kib, report.c_str());
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    long growth_kib = std::stol(r.out.substr(0, nl));
    std::string report = r.out.substr(nl + 1);
    std::string head = report.substr(0, report.find("\n"));
    EXPECT_NE(head.find("inside exception creation"), std::string::npos) << head;
    // Both arguments, each cut short with its full size.
    EXPECT_NE(head.find("mmm... (" + std::to_string(kHuge) + " bytes)"), std::string::npos) << head;
    EXPECT_NE(head.find(R"({"data":"\u0000\u0000)"), std::string::npos) << head;
    EXPECT_NE(head.find("\\u0000\"... (" + std::to_string(kHuge) + " bytes)"), std::string::npos) << head;
    EXPECT_LT(head.size(), 4096u) << head.substr(0, 200);
    // Two huge texts were built for the test; their descriptions cost
    // little beside them.
    EXPECT_LT(growth_kib, long{160} << 10);
}

TEST(ExceptionDescription, SmallArgumentsAreDescribedWhole) {
    Exception::register_type("Test::CreatesAnotherOnTheWay", "Orvane::Exception",
                             [] { return std::make_shared<CreatesAnotherOnTheWay>(); });
    std::string report;
    try {
        Exception::create("Test::CreatesAnotherOnTheWay", Json{{"path", "/x"}, {"list", Json::array({1, "two", nullptr})}});
    } catch (const PlainError& e) {
        report = e.what();
    }
    EXPECT_NE(report.find(R"(while creating "Test::CreatesAnotherOnTheWay" ({"list":[1,"two",null],"path":"/x"}))"),
              std::string::npos)
        << report.substr(0, 400);
}
