/*
 * Checks domain name rules, from single labels up to wildcard names and names a customer may use,
 * and then the rules for e-mail addresses. The quiet forms return a verdict with a reason, and the
 * throwing forms carry the same kind of reason in an exception. The tables therefore compare a
 * fragment of the reason as well as the verdict, so that a name refused by the wrong rule also
 * fails the test. One test needs a temporary path root, because it reads the error log that failed
 * checks write to.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "os/Hostname.hpp"
#include "util/ValidateDomain.hpp"

#include "../files/FilesTestSupport.hpp"

namespace D = Orvane::Validate::Domain;
namespace Tiny = Orvane::Validate::Domain::Tiny;
namespace Local = Orvane::Validate::EmailLocalPart;
namespace Email = Orvane::Validate::EmailOrvane;

namespace {

// Three 63-character labels, one of `last` characters and ".com".
std::string name_with_last_label(size_t last) {
    // Three labels with their dots take 3 * 64 = 192 characters and ".com" takes 4, so the total
    // is 196 + last: 58 gives 254 and 59 gives 255.
    const std::string l63(63, 'a');
    return l63 + "." + l63 + "." + l63 + "." + std::string(last, 'b') + ".com";
}

}  // namespace

TEST(DomainValidator, BoundaryLengthsOfTheWholeNameAndOfALabel) {
    // Both final b labels stay under 63 characters, so only the length of the whole name can make
    // the second one fail.
    const std::string n254 = name_with_last_label(58);
    const std::string n255 = name_with_last_label(59);
    ASSERT_EQ(n254.size(), 254u);
    ASSERT_EQ(n255.size(), 255u);
    EXPECT_TRUE(Tiny::validdomainname(n254, true).ok) << Tiny::validdomainname(n254, true).reason;
    auto too_long = Tiny::validdomainname(n255, true);
    EXPECT_FALSE(too_long.ok);
    EXPECT_NE(too_long.reason.find("254"), std::string::npos) << too_long.reason;

    // The limit for one label is 63. Both names are far below the total limit, so the label alone
    // decides.
    const std::string l63(63, 'a'), l64(64, 'a');
    EXPECT_TRUE(Tiny::validdomainname(l63 + ".com", true).ok);
    auto long_label = Tiny::validdomainname(l64 + ".com", true);
    EXPECT_FALSE(long_label.ok);
    EXPECT_NE(long_label.reason.find(l64), std::string::npos) << "the reason names the label";
}

TEST(DomainValidator, NamesJudgedLabelByLabel) {
    // A fault in the last label is reported as a top-level one, while a fault further left quotes
    // the label. Example.com and example.COM both fail for a capital letter, yet with different
    // reasons. A final dot leaves an empty last label, so example.com. counts as a top-level
    // fault.
    struct Case {
        const char* name;
        bool ok;
        const char* reason_holds;  // "" for success (the reason is then the name)
    } cases[] = {
        {"example.com", true, ""},
        {"a.b.c", true, ""},
        {"x.com", true, ""},              // one-character label
        {"a-b.example.com", true, ""},
        {"ex.xn--p1ai", true, ""},        // internationalised top label
        {"1.2.3.4", false, "IP address"}, // an address, not a label fault
        {"Example.com", false, "“Example”"},
        {"example.COM", false, "top-level"},
        {"-ab.com", false, "“-ab”"},
        {"ab-.com", false, "“ab-”"},
        {"a..com", false, "label “”"},
        {"example.com.", false, "top-level"},
        {"example.com\n", false, "top-level"},  // a trailing newline is not a name
        {"localhost", false, "top-level"},
        {"under_score.com", false, "“under_score”"},
        {"", false, "top-level"},
    };
    for (const auto& c : cases) {
        auto v = Tiny::validdomainname(std::string(c.name), true);
        EXPECT_EQ(v.ok, c.ok) << c.name << ": " << v.reason;
        if (c.ok) EXPECT_EQ(v.reason, c.name);
        else EXPECT_NE(v.reason.find(c.reason_holds), std::string::npos) << c.name << ": " << v.reason;
    }
    // A missing name gives a failed verdict here, whereas valid_rfc_domainname_or_die throws for
    // it.
    EXPECT_FALSE(Tiny::validdomainname(std::nullopt, true).ok);
    // On success this check returns a fixed constant as its reason, not the name as
    // validdomainname does.
    EXPECT_EQ(Tiny::domain_meets_basic_requirements("example.com", true).reason, Tiny::BASIC_OK);
}

TEST(DomainValidator, FailuresAreWarnedUnlessQuiet) {
    FilesTest::TempDir dir;
    // Must be in place before the log path is worked out, so that the warning lands in the
    // temporary tree. That tree starts empty, which is why the directories are made by hand.
    Orvane::Paths::ScopedTestRoot root(dir.path());
    ::mkdir((dir / "usr").c_str(), 0755);
    ::mkdir((dir / "usr/local").c_str(), 0755);
    ::mkdir((dir / "usr/local/orvane").c_str(), 0755);
    ::mkdir((dir / "usr/local/orvane/logs").c_str(), 0700);
    const std::string log = Orvane::Paths::under(Orvane::Paths::Root::Logs, "error_log");
    // The two calls use different names, so a line in the log can be traced to the call that wrote
    // it.
    Tiny::validdomainname("Quiet.com", true);
    EXPECT_EQ(FilesTest::read_plain(log).find("Quiet"), std::string::npos);
    Tiny::validdomainname("Loud.com", false);
    EXPECT_NE(FilesTest::read_plain(log).find("“Loud”"), std::string::npos) << FilesTest::read_plain(log);
}

TEST(DomainValidator, StarPlacementAndWildcardNames) {
    // The two checks answer different questions: the first looks only at where the star stands,
    // the second at the whole name. A lone star is well placed but has no domain after it, and
    // *.Example.com has a good star but a capital letter.
    struct Case {
        const char* name;
        bool placement_ok;
        bool wildcard_valid;
    } cases[] = {
        {"*.example.com", true, true}, {"*", true, false},           {"a*.example.com", false, false},
        {"*a.example.com", false, false}, {"a.*.example.com", false, false}, {"example.com", true, true},
        {"*.Example.com", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D::is_valid_wildcard_domain(c.name), c.placement_ok) << c.name;
        EXPECT_EQ(D::validwildcarddomain(std::string(c.name), true).ok, c.wildcard_valid) << c.name;
    }
    // Placement alone says nothing of a name without a star.
    EXPECT_TRUE(D::is_valid_wildcard_domain("not a domain"));
    EXPECT_FALSE(D::validwildcarddomain(std::string("not a domain"), true).ok);

    EXPECT_TRUE(D::valid_wild_domainname(std::string("*.example.com"), true).ok);
    // The star is fine here; the name fails because the label after it starts with a hyphen.
    EXPECT_FALSE(D::valid_wild_domainname(std::string("*.-x.com"), true).ok);
}

TEST(DomainValidator, CustomerDomainRefusals) {
    // Several rules can refuse a customer's domain: reserved endings, reserved whole names, names
    // kept for the panel, and the ordinary label rules. The fragment shows which one applied.
    struct Case {
        const char* name;
        bool ok;
        const char* reason_holds;
    } cases[] = {
        {"shop.example.com", true, ""},
        {"backup.cache", false, "reserved name"},
        {"site.bkup2", false, "reserved name"},
        {"site.bkup3", true, ""},  // not one of the refused endings
        {"localhost.localdomain", false, "may not be used"},
        {"orvanehosting.net", false, "panel's own servers"},
        {"store.orvane.com", false, "panel's own servers"},
        {"orvane.example.com", false, "reserves for its services"},
        {"Bad.com", false, "“Bad”"},
    };
    for (const auto& c : cases) {
        // Starts with a value so that the test can tell a reason cleared on success from one that
        // was never touched.
        std::optional<std::string> reason = "unset";
        const bool ok = D::is_valid_orvane_domain(std::string(c.name), &reason);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_FALSE(reason.has_value()) << c.name;
        } else {
            ASSERT_TRUE(reason.has_value()) << c.name;
            EXPECT_NE(reason->find(c.reason_holds), std::string::npos) << c.name << ": " << *reason;
            EXPECT_NE(reason->find(c.name), std::string::npos) << "the reason names the name: " << *reason;
        }
    }
}

TEST(DomainValidator, ThrowingFormsCarryTheNameAndTheReason) {
    EXPECT_NO_THROW(D::valid_rfc_domainname_or_die(std::string("example.com")));
    // Caught by hand because EXPECT_THROW would check only the type, and the fields of the
    // exception matter here too.
    try {
        D::valid_rfc_domainname_or_die(std::string("bad_label.com"));
        FAIL() << "no throw";
    } catch (const Orvane::Exception::InvalidDomain& e) {
        // The name and the reason are separate fields, so a caller can use either without taking
        // the message text apart.
        EXPECT_EQ(e.get("domain"), "bad_label.com");
        EXPECT_NE(e.get("reason").get<std::string>().find("bad_label"), std::string::npos);
        EXPECT_NE(e.to_en_string().find("bad_label.com"), std::string::npos) << e.to_en_string();
    }
    EXPECT_NO_THROW(D::valid_wild_domainname_or_die(std::string("*.example.com")));
    EXPECT_THROW(D::valid_wild_domainname_or_die(std::string("a*.example.com")), Orvane::Exception::InvalidDomain);
    EXPECT_THROW(D::valid_domainname_for_customer_or_die(std::string("site.lock")), Orvane::Exception::InvalidDomain);
    // A missing name is reported as InvalidParameter, not as an invalid domain, so code that
    // handles only InvalidDomain should not count on catching it.
    EXPECT_THROW(D::valid_rfc_domainname_or_die(std::nullopt), Orvane::Exception::InvalidParameter);
}

TEST(EmailValidator, LocalParts) {
    // A dot may stand only between other characters, so a leading, trailing or doubled one is
    // refused. The plus sign is refused too, although the mail standards allow it.
    struct Case {
        const char* local;
        bool ok;
    } cases[] = {
        {"john", true},        {"john.smith", true}, {"a_b", true},       {"{x}", true},  {"!#$-=?^_{}~", true},
        {"john..smith", false}, {".john", false},    {"john.", false},    {"a+b", false}, {"", false},
        {"a b", false},        {"john\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Local::is_valid(std::string(c.local)), c.ok) << c.local;
    EXPECT_TRUE(Local::is_valid(std::string(200, 'a'))) << "no length limit at this level";
    EXPECT_FALSE(Local::is_valid(std::nullopt));
}

TEST(EmailValidator, ReservedLocalPartsInAnyCase) {
    // The count is pinned, so adding or removing a reserved name means changing this number as
    // well.
    ASSERT_EQ(Local::list_reserved_localparts().size(), 15u);
    for (const std::string& r : Local::list_reserved_localparts()) {
        EXPECT_TRUE(Local::is_reserved(r)) << r;
        std::string upper = r;
        // toupper is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char first.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(Local::is_reserved(upper)) << upper;
    }
    EXPECT_TRUE(Local::is_reserved("PostMaster"));
    // The whole local part must match; a longer word that merely begins with a reserved one is
    // free.
    EXPECT_FALSE(Local::is_reserved("postmasters"));
    EXPECT_FALSE(Local::is_reserved(""));
}

TEST(EmailValidator, SplittingAndWholeAddresses) {
    auto two_ats = Email::get_name_and_domain(std::string("a@b@c.com"));
    ASSERT_TRUE(two_ats);
    EXPECT_EQ(two_ats->name, "a");
    EXPECT_EQ(two_ats->domain, "b@c.com");
    auto no_local = Email::get_name_and_domain(std::string("@example.com"));
    ASSERT_TRUE(no_local);
    // An empty local part is reported as absent, not as an empty string.
    EXPECT_FALSE(no_local->name);
    EXPECT_EQ(no_local->domain, "example.com");
    EXPECT_FALSE(Email::get_name_and_domain(std::nullopt));
    // This variant splits at the same place but returns a plain list, which is empty when there is
    // no input.
    EXPECT_EQ(Local::get_name_and_domain(std::string("a@b@c")), (std::vector<std::string>{"a", "b@c"}));
    EXPECT_TRUE(Local::get_name_and_domain(std::nullopt).empty());

    // This check is looser than Tiny::validdomainname: capitals and a single label pass here,
    // while that one refuses Example.com and localhost. Hyphens at the end of a label and
    // wildcards are refused all the same.
    EXPECT_TRUE(Email::is_domain_valid(std::string("EXAMPLE")));
    EXPECT_TRUE(Email::is_domain_valid(std::string("Mail.Example.com")));
    EXPECT_FALSE(Email::is_domain_valid(std::string("bad-.com")));
    EXPECT_FALSE(Email::is_domain_valid(std::string("*.example.com")));
    EXPECT_FALSE(Email::is_domain_valid(std::nullopt));

    // An address is valid only if both halves are. The refusals below cover a bad local part, a
    // missing domain, a missing local part and a wildcard domain.
    EXPECT_TRUE(Email::is_valid(std::string("john.smith@example.com")));
    EXPECT_FALSE(Email::is_valid(std::string("john+tag@example.com")));
    EXPECT_FALSE(Email::is_valid(std::string("john@")));
    EXPECT_FALSE(Email::is_valid(std::string("@example.com")));
    EXPECT_FALSE(Email::is_valid(std::string("john@*.example.com")));
    // Tells only whether an @ is present; a@b passes here without any check of its halves.
    EXPECT_TRUE(Email::has_email_separator("a@b"));
    EXPECT_FALSE(Email::has_email_separator("ab"));
}
