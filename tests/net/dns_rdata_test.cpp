// Record data decoders: the edges of each format, and data that does not
// fit its own lengths (never read past, always refused with the type named).
#include <gtest/gtest.h>

#include "core/Exception.hpp"
#include "net/DnsRdata.hpp"

namespace {

using namespace std::string_literals;
namespace R = Orvane::DNS::Rdata;
using Orvane::DNS::MxRecord;
using Orvane::DNS::SoaRecord;

TEST(DnsRdata, MalformedDataIsRefusedNamingItsType) {
    struct Case {
        const char* type;
        std::string data;
        const char* named;
    };
    const std::string soa_numbers(20, '\x01');
    const Case cases[] = {
        {"A", "\x7f\x00\x01"s, "A"},
        {"A", "\x7f\x00\x00\x01\x00"s, "A"},
        {"AAAA", std::string(15, '\x20'), "AAAA"},
        {"MX", "\x00\x0a"s, "MX"},
        {"MX", "\x00\x0a\x05" "ab"s, "MX"},                     // label runs past the end
        {"MX", "\x00\x0a\x02" "mx\x00" "x"s, "MX"},             // bytes after the name
        {"NS", "\xc0\x0c"s, "name"},                            // a compression pointer
        {"NS", "\x40"s + std::string(64, 'a') + "\x00"s, "name"},  // a 64-byte label
        {"CNAME", "\x03www"s, "name"},                          // no final empty label
        {"PTR", ""s, "name"},
        {"TXT", "\x05" "ab"s, "TXT"},
        {"SOA", std::string(21, '\x00'), "SOA"},                // one name only
        {"SOA", "\x03ns1\x00"s + soa_numbers, "SOA"},           // the second name missing
        {"SOA", "\x03ns1\x00\x00\x00"s + soa_numbers, "SOA"},   // a byte too many
        {"CAA", "\x00"s, "CAA"},
        {"CAA", "\x00\x05" "iss"s, "CAA"},
        {"CAA", "\x00\x00" "x"s, "CAA"},
    };
    for (const auto& c : cases) {
        try {
            R::decode(c.type, {c.data});
            ADD_FAILURE() << c.type << " " << c.data.size() << " bytes: no error";
        } catch (const Orvane::Exception& e) {
            EXPECT_TRUE(e.is_a("Parse")) << e.class_name();
            EXPECT_NE(e.to_string_no_id().find(c.named), std::string::npos) << e.to_string_no_id();
        }
    }
}

TEST(DnsRdata, EdgesOfWellFormedData) {
    EXPECT_EQ(R::decode_name("\x00"s), ".");
    EXPECT_EQ(R::decode_name("\x03www\x07" "example\x00"s), "www.example.");
    EXPECT_EQ(Orvane::DNS::texts(*R::decode("NS", {"\x00"s})), std::vector<std::string>{""});
    EXPECT_EQ(Orvane::DNS::texts(*R::decode("TXT", {""s, "\x00"s, "\x01" "a\x00\x02" "bc"s})),
              (std::vector<std::string>{"", "", "abc"}));
    EXPECT_EQ(R::decode_character_strings("\x01" "a\x00\x02" "bc"s), (std::vector<std::string>{"a", "", "bc"}));
    EXPECT_EQ(Orvane::DNS::texts(*R::decode("AAAA", {"\x00\x01"s + std::string(13, '\x00') + "\xff"s})),
              std::vector<std::string>{"0001:0000:0000:0000:0000:0000:0000:00ff"});
    EXPECT_EQ(std::get<MxRecord>(R::decode("MX", {"\xff\xff\x00"s})->front()), (MxRecord{65535, ""}));
    EXPECT_EQ(std::get<SoaRecord>(R::decode("SOA", {"\x00\x00"s + std::string(20, '\xff')})->front()),
              (SoaRecord{"", "", 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}));
    EXPECT_EQ(R::decode("HINFO", {"\x01" "x"s}), std::nullopt);
    EXPECT_FALSE(R::has_decoder("SRV"));
    // A CAA value may be empty.
    EXPECT_EQ(std::get<Orvane::DnsUtils::CAA::Record>(R::decode("CAA", {"\x80\x05issue"s})->front()),
              (Orvane::DnsUtils::CAA::Record{128, "issue", ""}));
}

}  // namespace
