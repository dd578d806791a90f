#include <gtest/gtest.h>

#include "core/Exception.hpp"
#include "net/SSLKeyType.hpp"

namespace K = Orvane::SSL;

TEST(KeyTypeLabel, LabelsOfTheOfferedTypes) {
    // Without a locale handle the size is shown as written.
    EXPECT_EQ(K::KeyTypeLabel::to_label("rsa-2048"), "RSA, 2048-bit");
    EXPECT_EQ(K::KeyTypeLabel::to_label("RSA-4096"), "RSA, 4096-bit");
    EXPECT_EQ(K::KeyTypeLabel::to_label("ecdsa-prime256v1"), "ECDSA, P-256");
    EXPECT_EQ(K::KeyTypeLabel::to_label("ecdsa-secp384r1"), "ECDSA, P-384");
}

TEST(KeyTypeLabel, MalformedOrUnknownTypesAreRefusedNamingTheType) {
    for (const char* bad : {"rsa", "rsa-", "rsa-big", "ecdsa-secp256k1", "dsa-1024", "", "-2048"}) {
        try {
            K::KeyTypeLabel::to_label(bad);
            ADD_FAILURE() << bad;
        } catch (const Orvane::Exception::InvalidParameter& e) {
            EXPECT_EQ(e.get("value"), bad);
        }
    }
}

TEST(DefaultKeyConstants, OptionsLabelsAndDescriptionsAgree) {
    const auto& options = K::DefaultKey::Constants::OPTIONS();
    ASSERT_EQ(options.size(), 4u);
    const auto labelled = K::DefaultKey::Constants::OPTIONS_AND_LABELS();
    ASSERT_EQ(labelled.size(), options.size());
    const auto descriptions = K::DefaultKey::Constants::KEY_DESCRIPTIONS();
    EXPECT_EQ(descriptions.size(), 4u);
    for (size_t i = 0; i < options.size(); ++i) {
        EXPECT_EQ(labelled[i].first, options[i]);
        EXPECT_EQ(labelled[i].second, K::KeyTypeLabel::to_label(options[i]));
        EXPECT_TRUE(descriptions.count(options[i])) << options[i];
    }
    EXPECT_EQ(std::count(options.begin(), options.end(), std::string(K::DefaultKey::Constants::USER_SYSTEM)), 0);
}
