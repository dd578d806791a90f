#include "core/Exception.hpp"

#include <gtest/gtest.h>

#include <cstring>

using Orvane::Exception;
using Orvane::Json;

TEST(Exception, RenameErrorRendersItsMetadata) {
    auto e = Exception::create("IO::RenameError", Json{{"oldpath", "/a"}, {"newpath", "/b"}, {"error", ENOENT}});
    EXPECT_EQ(e->get("oldpath"), "/a");
    std::string text = e->to_string_no_id();
    EXPECT_NE(text.find("/a"), std::string::npos);
    EXPECT_NE(text.find("/b"), std::string::npos);
    EXPECT_NE(text.find(std::strerror(ENOENT)), std::string::npos);
    EXPECT_TRUE(e->is_a("IOError"));
    EXPECT_THROW(e->rethrow(), Exception::IO::RenameError);
}

TEST(Exception, BadTypeNamesAreRefusedWithPlainErrors) {
    EXPECT_THROW(Exception::create("Bad Name"), Orvane::PlainError);
    EXPECT_THROW(Exception::create("A::"), Orvane::PlainError);
}
