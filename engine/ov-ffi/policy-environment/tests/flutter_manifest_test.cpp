/*
 * Runs flutter_manifest over a table of small pubspec texts and checks whether each one counts as
 * naming the Flutter SDK as a dependency. A text passes when a dependencies or dev_dependencies
 * section holds a bare flutter: entry with sdk: flutter beneath it.
 */
#include <gtest/gtest.h>

#include "ov_ffi/policy_environment.hpp"

namespace ov_ffi::policy_environment {
namespace {

TEST(FlutterManifest, FindsTheSdkDependencyInItsOneShape) {
    struct Case {
        const char* name;
        std::string text;
        bool flutter;
    };
    // The rows pin the reading of lines, not the meaning of YAML. Two spaces after sdk: give the
    // same YAML value, yet the text is refused. A line indented by a tab does no harm once the sdk
    // line has been found, but the same kind of line before the entry makes the answer false.
    const Case cases[] = {
        {"dependencies", "name: app\ndependencies:\n  flutter:\n    sdk: flutter\n", true},
        {"dev_dependencies", "dev_dependencies:\n  flutter_test:\n    sdk: flutter\n  flutter:\n    sdk: flutter\n",
         true},
        {"CRLF lines", "dependencies:\r\n  flutter:\r\n    sdk: flutter\r\n", true},
        {"no final line feed", "dependencies:\n  flutter:\n    sdk: flutter", true},
        {"comment after the entry", "dependencies:\n  flutter:    # the SDK\n    sdk: flutter\n", true},
        {"other entries first", "dependencies:\n  http: ^1.0.0\n  flutter:\n    sdk: flutter\n", true},
        {"blank and comment lines between", "dependencies:\n\n  # core\n  flutter:\n\n    sdk: flutter\n", true},
        {"non-breaking space trimmed", "dependencies:\n  flutter:\xc2\xa0\n    sdk: flutter\n", true},
        {"tab after sdk found", "dependencies:\n  flutter:\n    sdk: flutter\n\tbad: tab\n", true},
        {"sdk directly under the section", "dependencies:\n  sdk: flutter\n", false},
        {"two spaces after the colon", "dependencies:\n  flutter:\n    sdk:  flutter\n", false},
        {"flutter with a value", "dependencies:\n  flutter: any\n    sdk: flutter\n", false},
        {"sdk deeper than the entry's first child", "dependencies:\n  flutter:\n    version: 1\n      sdk: flutter\n",
         false},
        {"another section", "environment:\n  flutter:\n    sdk: flutter\n", false},
        {"section closed before", "dependencies:\n  http: any\nflutter:\n  flutter:\n    sdk: flutter\n", false},
        {"entry left before the sdk line", "dependencies:\n    flutter:\n  other:\n      sdk: flutter\n", false},
        {"tab before the entry", "dependencies:\n\thttp: any\n  flutter:\n    sdk: flutter\n", false},
        {"commented out", "dependencies:\n  flutter:\n#    sdk: flutter\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a failure, and the row name tells which text it
        // was.
        EXPECT_EQ(flutter_manifest(c.text), c.flutter) << c.name;
    }
}

}  // namespace
}  // namespace ov_ffi::policy_environment
