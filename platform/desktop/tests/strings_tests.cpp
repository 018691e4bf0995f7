#include <platform/desktop/strings.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include "test_support/temp_dir.hpp"

namespace {

using namespace platform::desktop;

TEST(StringsTable, ParsesWhatTheTablesHold) {
    const auto table = parse_strings(
        "\xEF\xBB\xBF/* Menu */\n"
        "\"Quit tarnwell\" = \"tarnwell beenden\";\n"
        "// a line comment\n"
        "\"Say \\\"hi\\\"\"=\"tab\\there\\nnext \\\\\";\n"
        "\"Arrow\" = \"\\U2192 \\ud83d\\ude00\";\n"
        "\"Quit tarnwell\" = \"Beenden\";");
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, (StringsTable{{"Quit tarnwell", "Beenden"},
                                    {"Say \"hi\"", "tab\there\nnext \\"},
                                    {"Arrow", "\xE2\x86\x92 \xF0\x9F\x98\x80"}}));
    EXPECT_EQ(parse_strings(" \n/* only */ "), StringsTable{});
}

TEST(StringsTable, AnythingElseIsAnotherShape) {
    for (const char* text : {"\"a\" = \"b\"", "\"a\" \"b\";", "\"a\" = b;", "\"a\" = \"b;", "\"a\" = \"\\q\";",
                             "/* open", "\"a\" = \"\\ud83d\";", "\"a\" = \"\\ude00\";", "\"a\" = \"\xff\";",
                             "<plist></plist>", "\"a\" = \"\\u12\";"})
        EXPECT_EQ(parse_strings(text).error(), StringsError::shape) << text;
}

class Resources : public ::testing::Test {
protected:
    test_support::TempDir dir_{"desktop-strings"};  // first made, last gone

    void SetUp() override {
        root = dir_.path();
    }
    std::string root;
};

TEST_F(Resources, ReadsUnderACapWithoutFollowingLinks) {
    std::filesystem::create_directories(root + "/de.lproj");
    std::ofstream(root + "/de.lproj/Localizable.strings") << "\"Edit\" = \"Bearbeiten\";";
    EXPECT_EQ(read_strings(root + "/de.lproj/Localizable.strings").value().at("Edit"), "Bearbeiten");
    EXPECT_EQ(read_strings(root + "/none.strings").error(), StringsError::missing);

    std::ofstream(root + "/big.strings") << std::string(kStringsLimit + 1, ' ');
    EXPECT_EQ(read_strings(root + "/big.strings").error(), StringsError::unreadable);
    std::filesystem::create_symlink(root + "/de.lproj", root + "/fr.lproj");
    EXPECT_EQ(read_strings(root + "/fr.lproj/Localizable.strings").error(), StringsError::unreadable);
}

TEST_F(Resources, LanguageFolders) {
    std::filesystem::create_directories(root + "/zh-Hans.lproj");
    std::filesystem::create_directories(root + "/de.lproj");
    std::ofstream(root + "/ja.lproj") << "a file";
    EXPECT_EQ(language_folder(root, "zh-CN"), root + "/zh-Hans.lproj");
    EXPECT_EQ(language_folder(root, "de"), root + "/de.lproj");
    for (const char* code : {"ja", "fr", "", "..", "../de", "de/.."}) EXPECT_FALSE(language_folder(root, code)) << code;
}

TEST(ProcessLanguage, FromTheLocale) {
    const struct {
        const char* locale;
        const char* code;
    } cases[] = {{"de_DE.UTF-8", "de"}, {"pt_BR.UTF-8", "pt-BR"}, {"pt_PT", "pt"}, {"zh_CN.UTF-8", "zh-Hans"},
                 {"zh_TW", "zh-Hant"},  {"C.UTF-8", "en"},        {"POSIX", "en"},  {"", "en"},
                 {"ja_JP@euro", "ja"}};
    for (const auto& c : cases) EXPECT_EQ(language_of_locale(c.locale), c.code) << c.locale;
}

}  // namespace
