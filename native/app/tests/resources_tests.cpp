// The bundle's strings tables: one per language of the interface, each
// readable and keyed by exactly the English texts.

#include <gtest/gtest.h>

#include <platform/desktop/strings.hpp>

namespace {

namespace pd = platform::desktop;

TEST(StringsTables, EveryLanguageHasEveryKey) {
    const auto english = pd::read_strings(std::string(TARNWELL_RESOURCES) + "/en.lproj/Localizable.strings");
    ASSERT_TRUE(english);
    for (const auto& [key, text] : *english) EXPECT_EQ(key, text);
    for (const char* code : {"de", "es", "fr", "pt-BR", "ja", "ko", "zh-CN"}) {
        const auto folder = pd::language_folder(TARNWELL_RESOURCES, code);
        ASSERT_TRUE(folder) << code;
        const auto table = pd::read_strings(*folder + "/Localizable.strings");
        ASSERT_TRUE(table) << code;
        ASSERT_EQ(table->size(), english->size()) << code;
        for (const auto& [key, unused] : *english) EXPECT_TRUE(table->contains(key)) << code << ": " << key;
    }
}

}  // namespace
