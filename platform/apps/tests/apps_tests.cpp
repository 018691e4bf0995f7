/*
 * Checks how application bundles are found and described by writing small bundle trees, property
 * lists and made-up process directories to disk, then comparing the answers of platform::apps with
 * fixed expectations. The helpers write, xml_plist, binary_plist and application_plist produce the
 * input, and the tests move from pure path rules to reading one list, then to scanning processes
 * and folders. Each test that touches files builds its tree in its own TempDir before the first
 * query, so the tests share no state. The last one starts a real process and reads the machine's
 * own process table.
 */
#include <platform/apps/apps.hpp>
#include <platform/process/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <plist/plist.h>

#include "test_support/temp_dir.hpp"

namespace apps = platform::apps;
namespace stdfs = std::filesystem;

namespace {

using test_support::TempDir;

// Parent folders are made first because an output stream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends and the next line can read
// it. An existing file is replaced, which lets a test reuse one path for many contents.
void write(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The identifier goes into the XML unescaped, so callers must pass text without markup characters.
// CFBundleName is fixed to "Foo", which the running applications test relies on, and there is no
// CFBundlePackageType, which the verified identifier test uses as a refusal case.
std::string xml_plist(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Foo</string>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string></dict></plist>\n";
}

// The list holds the identifier and no name keys, so a bundle written with it has an identifier
// but no name to show.
std::string binary_plist(const std::string& identifier) {
    plist_t dict = plist_new_dict();
    // The dictionary takes ownership of the string node, so the single plist_free below releases
    // both.
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(identifier.c_str()));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    plist_free(dict);
    // The length is passed explicitly because the binary form can contain zero bytes, which would
    // end a plain C string early. The copy must be made before the buffer is freed.
    std::string out(bytes, length);
    ::free(bytes);
    return out;
}

TEST(BundleOfExecutable, OnlyDirectlyInContentsMacOS) {
    // The suffix is matched in either case, and for nested bundles the innermost one is the
    // answer. The path must be absolute, the bundle needs a name before ".app", and a path ending
    // in "MacOS/" names no program.
    const struct {
        const char* executable;
        const char* bundle;  // nullptr: none
    } cases[] = {
        {"/Applications/Foo.app/Contents/MacOS/foo", "/Applications/Foo.app"},
        {"/A/Foo.APP/Contents/MacOS/foo", "/A/Foo.APP"},
        {"/A/Outer.app/Contents/Frameworks/Helper.app/Contents/MacOS/helper",
         "/A/Outer.app/Contents/Frameworks/Helper.app"},
        {"/A/Foo.app/Contents/MacOS/sub/foo", nullptr},  // not directly inside
        {"/A/Foo.app/Contents/MacOS/", nullptr},
        {"/A/Foo.app/Contents/Resources/foo", nullptr},
        {"/A/Foo/Contents/MacOS/foo", nullptr},
        {"/A/.app/Contents/MacOS/foo", nullptr},
        {"/Contents/MacOS/foo", nullptr},
        {"Foo.app/Contents/MacOS/foo", nullptr},
        {"/usr/bin/sleep", nullptr},
    };
    for (const auto& c : cases) {
        const auto bundle = apps::bundle_of_executable(c.executable);
        if (c.bundle == nullptr)
            EXPECT_FALSE(bundle.has_value()) << c.executable;
        else
            EXPECT_EQ(bundle.value_or("<none>"), c.bundle) << c.executable;
    }
}

TEST(BundleIdentifier, ReadsXmlAndBinaryAndRefusesTheRest) {
    TempDir dir;
    write(dir / "Xml.app/Contents/Info.plist", xml_plist("com.example.xml"));
    write(dir / "Bin.app/Contents/Info.plist", binary_plist("com.example.bin"));
    write(dir / "NoKey.app/Contents/Info.plist", "<plist version=\"1.0\"><dict></dict></plist>");
    // The key is present but holds an integer, so this shows that the type of the value is checked
    // and not just the presence of the key.
    write(dir / "Number.app/Contents/Info.plist",
          "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>7</integer></dict></plist>");
    write(dir / "Empty.app/Contents/Info.plist", xml_plist(""));
    write(dir / "Broken.app/Contents/Info.plist", "<plist><dict><key>CFBundle");
    // The list is complete and well formed, with trailing spaces after it. Its size is the limit
    // plus the length of the XML, so size is the reason it must be refused.
    write(dir / "Huge.app/Contents/Info.plist",
          xml_plist("com.example.huge") + std::string(apps::kInfoPlistLimit, ' '));
    stdfs::create_directories(dir / "Linked.app/Contents");
    // The target is the same list that is accepted through Xml.app, so the link is the only
    // difference.
    stdfs::create_symlink(dir / "Xml.app/Contents/Info.plist", dir / "Linked.app/Contents/Info.plist");
    stdfs::create_directories(dir / "Fifo.app/Contents");
    // A named pipe has no writer here. A reader that opened it in blocking mode would wait
    // forever, so this case also checks that the lookup returns at all.
    ASSERT_EQ(::mkfifo((dir / "Fifo.app/Contents/Info.plist").c_str(), 0600), 0);

    EXPECT_EQ(apps::bundle_identifier(dir / "Xml.app").value_or(""), "com.example.xml");
    EXPECT_EQ(apps::bundle_identifier(dir / "Bin.app").value_or(""), "com.example.bin");
    // Missing.app is never created, so the list also covers a bundle that does not exist.
    for (const char* refused :
         {"NoKey.app", "Number.app", "Empty.app", "Broken.app", "Huge.app", "Linked.app", "Fifo.app", "Missing.app"})
        EXPECT_FALSE(apps::bundle_identifier(dir / refused).has_value()) << refused;
}

TEST(BundleInfo, NamesWhenTheyAreText) {
    TempDir dir;
    write(dir / "Both.app/Contents/Info.plist",
          "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.x.both</string>"
          "<key>CFBundleDisplayName</key><string>Shown</string><key>CFBundleName</key><string>Short</string>"
          "</dict></plist>");
    // The display name is a number and CFBundleName is absent. Both must come back as nullopt
    // while the identifier still makes the bundle valid: a bad name does not refuse the whole
    // bundle.
    write(dir / "Odd.app/Contents/Info.plist",
          "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.x.odd</string>"
          "<key>CFBundleDisplayName</key><integer>3</integer></dict></plist>");
    const auto both = apps::bundle_info(dir / "Both.app");
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->identifier, "com.x.both");
    EXPECT_EQ(both->display_name, "Shown");
    EXPECT_EQ(both->name, "Short");
    const auto odd = apps::bundle_info(dir / "Odd.app");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->display_name, std::nullopt);
    EXPECT_EQ(odd->name, std::nullopt);
    EXPECT_FALSE(apps::bundle_info(dir / "Missing.app").has_value());
}

// A bundle's program reads the bundle's Info.plist; any other program, a
// helper among them, the list beside it under its own name. Nothing is read
// through a link.
TEST(LaunchInformation, FromTheBundleOrBesideTheProgram) {
    TempDir dir;
    const auto list = [](const std::string& entries) { return "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>"; };
    const std::string background = list("<key>LSBackgroundOnly</key><true/>");
    write(dir / "App.app/Contents/Info.plist", background);
    write(dir / "App.app/Contents/Helpers/helper.plist", list("<key>LSUIElement</key><true/>"));
    write(dir / "tools/tool.plist", background);
    write(dir / "elsewhere.plist", background);
    stdfs::create_symlink(dir / "elsewhere.plist", dir / "tools/linked.plist");
    // The programs themselves are never created; the path alone decides which list applies. The
    // policy follows the keys read: 2 for LSBackgroundOnly, 1 for LSUIElement and 0 when no list
    // could be read. For tools/linked the path of the list is still reported, but the content
    // behind the link is not used, so the result equals that of tools/none.
    const struct {
        const char* program;
        std::string information;
        bool background_only;
        int policy;
    } cases[] = {
        {"App.app/Contents/MacOS/app", dir / "App.app/Contents/Info.plist", true, 2},
        {"App.app/Contents/Helpers/helper", dir / "App.app/Contents/Helpers/helper.plist", false, 1},
        {"tools/tool", dir / "tools/tool.plist", true, 2},
        {"tools/linked", dir / "tools/linked.plist", false, 0},
        {"tools/none", dir / "tools/none.plist", false, 0},
    };
    for (const auto& c : cases) {
        const std::string program = dir / c.program;
        EXPECT_EQ(apps::information_path_of(program), c.information) << c.program;
        const auto launch = apps::launch_information(program);
        EXPECT_EQ(launch.background_only, c.background_only) << c.program;
        EXPECT_EQ(launch.activation_policy, c.policy) << c.program;
    }
}

TEST(StartupEntry, ReadsXmlAndBinaryAndAnswersDamageAsAnError) {
    TempDir dir;
    write(dir / "xml.plist",
          "<plist version=\"1.0\"><dict><key>Label</key><string>com.x.agent</string>"
          "<key>ProgramArguments</key><array><string>/opt/x/run</string><string>--now</string></array>"
          "</dict></plist>");
    // One integer among the arguments makes the whole argument list unusable, rather than
    // shortening it to the texts. The Program key beside it must survive.
    write(dir / "mixed.plist",
          "<plist version=\"1.0\"><dict><key>Program</key><string>/bin/true</string>"
          "<key>ProgramArguments</key><array><string>/a</string><integer>1</integer></array></dict></plist>");
    {
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "Program", plist_new_string("/opt/y/run"));
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(dict, &bytes, &length);
        plist_free(dict);
        const std::string binary(bytes, length);
        ::free(bytes);
        write(dir / "bin.plist", binary);
        // Every cut of a binary list, and every byte flipped, is an error or a value, never a crash.
        for (std::size_t cut = 0; cut < binary.size(); ++cut) {
            // The file holds the first `cut` bytes, from an empty file at 0 up to one byte short
            // of the whole list. The result is ignored because a damaged list may still parse.
            write(dir / "cut.plist", binary.substr(0, cut));
            (void)apps::read_startup_entry(dir / "cut.plist");
            // Each round starts again from the intact bytes, so exactly one byte is wrong at a
            // time. Inverting all its bits always changes it; 0x62, for example, becomes 0x9d.
            std::string flipped = binary;
            flipped[cut] = static_cast<char>(~flipped[cut]);
            write(dir / "cut.plist", flipped);
            (void)apps::read_startup_entry(dir / "cut.plist");
        }
    }
    // This is a well-formed list whose root is an array, which must be told apart from text that
    // does not parse.
    write(dir / "array.plist", "<plist version=\"1.0\"><array><string>/a</string></array></plist>");
    write(dir / "broken.plist", "<plist><dict><key>Program</key><string>/a");
    write(dir / "empty.plist", "");

    const auto xml = apps::read_startup_entry(dir / "xml.plist");
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ(xml->label, "com.x.agent");
    EXPECT_EQ(xml->program, std::nullopt);
    EXPECT_EQ(xml->program_arguments, (std::vector<std::string>{"/opt/x/run", "--now"}));
    const auto mixed = apps::read_startup_entry(dir / "mixed.plist");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->program, "/bin/true");
    EXPECT_EQ(mixed->program_arguments, std::nullopt);  // not a list of texts only
    const auto binary = apps::read_startup_entry(dir / "bin.plist");
    ASSERT_TRUE(binary.has_value());
    EXPECT_EQ(binary->program, "/opt/y/run");
    EXPECT_EQ(binary->label, std::nullopt);

    // The kinds of failure stay distinct: a wrong root type, content that does not parse (an empty
    // file included), and a file that cannot be opened.
    EXPECT_EQ(apps::read_startup_entry(dir / "array.plist").error(), apps::PlistError::not_dictionary);
    EXPECT_EQ(apps::read_startup_entry(dir / "broken.plist").error(), apps::PlistError::malformed);
    EXPECT_EQ(apps::read_startup_entry(dir / "empty.plist").error(), apps::PlistError::malformed);
    EXPECT_EQ(apps::read_startup_entry(dir / "missing.plist").error(), apps::PlistError::unreadable);
    // The target was read successfully above, so the refusal comes from the link itself. It is
    // reported like a missing file, not like a damaged one.
    stdfs::create_symlink(dir / "xml.plist", dir / "link.plist");
    EXPECT_EQ(apps::read_startup_entry(dir / "link.plist").error(), apps::PlistError::unreadable);
}

TEST(RunningBundleIdentifiers, FromAFakeProcRoot) {
    TempDir dir;
    write(dir / "Foo.app/Contents/Info.plist", xml_plist("com.example.foo"));
    write(dir / "Bare.app/Contents/MacOS/bare", "");  // no Info.plist
    const std::string proc = dir / "proc";
    // Each entry becomes a directory under the made-up process root, with an exe link as the
    // kernel would provide. Foo.app's programs do not exist on disk, so their links dangle; the
    // lookup needs only the text of the link and the bundle's Info.plist.
    const struct {
        const char* name;
        std::string exe;  // empty: no exe link
    } processes[] = {
        {"100", dir / "Foo.app/Contents/MacOS/foo"},
        {"101", dir / "Foo.app/Contents/MacOS/foo-helper"},
        {"102", "/usr/bin/sleep"},
        {"103", dir / "Bare.app/Contents/MacOS/bare"},
        {"104", ""},                                   // a kernel thread has no executable
        {"self", dir / "Foo.app/Contents/MacOS/foo"},  // not a process number
    };
    for (const auto& p : processes) {
        stdfs::create_directories(proc + "/" + p.name);
        if (!p.exe.empty()) stdfs::create_symlink(p.exe, proc + "/" + p.name + "/exe");
    }
    const auto running = apps::running_bundle_identifiers(proc);
    ASSERT_TRUE(running.has_value());
    // Processes 100 and 101 run different programs of the same bundle and give one identifier.
    // Processes without a bundle, without a list or without an exe link add nothing and do not
    // make the scan fail.
    EXPECT_EQ(*running, (std::set<std::string, std::less<>>{"com.example.foo"}));
    // A process root that cannot be opened is an error carrying the system's code, so callers can
    // tell it from an empty result.
    EXPECT_EQ(apps::running_bundle_identifiers(dir / "none").error().value, ENOENT);
}

TEST(RunningApplications, NameFromDisplayNameElseName) {
    TempDir dir;
    write(dir / "Shown.app/Contents/Info.plist",
          "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.x.shown</string>"
          "<key>CFBundleDisplayName</key><string>Shown App</string><key>CFBundleName</key><string>Short</string>"
          "</dict></plist>");
    write(dir / "Named.app/Contents/Info.plist", xml_plist("com.x.named"));  // CFBundleName "Foo"
    write(dir / "Bare.app/Contents/Info.plist", binary_plist("com.x.bare"));
    const std::string proc = dir / "proc";
    int pid = 200;
    // The bundles get process numbers 200 to 203. Shown.app appears twice, as 200 and 203, to
    // check that an application with several processes is listed once.
    for (const char* bundle : {"Shown.app", "Named.app", "Bare.app", "Shown.app"}) {
        const std::string entry = proc + "/" + std::to_string(pid++);
        stdfs::create_directories(entry);
        stdfs::create_symlink(dir / (std::string(bundle) + "/Contents/MacOS/run"), entry + "/exe");
    }
    auto running = apps::running_applications(proc);
    ASSERT_TRUE(running.has_value());
    std::map<std::string, std::optional<std::string>> seen;
    // emplace reports false in `second` when the identifier is already in the map, so a duplicate
    // in the result fails here instead of being silently merged.
    for (const auto& application : *running) EXPECT_TRUE(seen.emplace(application.identifier, application.name).second);
    // The display name wins over CFBundleName "Short" for the first bundle. The second falls back
    // to its CFBundleName, and the third has neither, so it is listed without a name.
    EXPECT_EQ(seen, (std::map<std::string, std::optional<std::string>>{
                        {"com.x.shown", "Shown App"}, {"com.x.named", "Foo"}, {"com.x.bare", std::nullopt}}));
}

// With the default total of 0 no padding is added. Otherwise the 7 counts the comment's own marks,
// 4 characters to open and 3 to close, so the spaces fill exactly what is left. A total that is
// not larger than the list plus those 7 leaves the list unpadded.
std::string application_plist(const std::string& identifier, const std::string& type, std::size_t total = 0) {
    std::string head = "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier +
                       "</string><key>CFBundlePackageType</key><string>" + type + "</string>";
    const std::string tail = "</dict></plist>";
    // Padding inside a comment brings the file to exactly `total` bytes.
    if (total > head.size() + tail.size() + 7)
        head += "<!--" + std::string(total - head.size() - tail.size() - 7, ' ') + "-->";
    return head + tail;
}

TEST(VerifiedIdentifier, OnlyAnApplicationReachedWithoutALink) {
    TempDir dir;
    write(dir / "Xml.app/Contents/Info.plist", application_plist("com.x.xml", "APPL"));
    {
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.x.bin"));
        plist_dict_set_item(dict, "CFBundlePackageType", plist_new_string("APPL"));
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(dict, &bytes, &length);
        plist_free(dict);
        write(dir / "Bin.app/Contents/Info.plist", std::string(bytes, length));
        ::free(bytes);
    }
    // The package type FNDR is accepted only together with the identifier com.apple.finder.
    // OtherFinder.app below has the same type under another identifier and must be refused.
    write(dir / "Finder.app/Contents/Info.plist", application_plist("com.apple.finder", "FNDR"));
    write(dir / "OtherFinder.app/Contents/Info.plist", application_plist("com.x.finder", "FNDR"));
    write(dir / "Framework.app/Contents/Info.plist", application_plist("com.x.framework", "FMWK"));
    write(dir / "NoType.app/Contents/Info.plist", xml_plist("com.x.notype"));
    // These two sit on either side of the size limit: a list of exactly kInfoPlistLimit bytes is
    // still read, and one byte more is refused.
    write(dir / "Full.app/Contents/Info.plist", application_plist("com.x.full", "APPL", apps::kInfoPlistLimit));
    write(dir / "Over.app/Contents/Info.plist", application_plist("com.x.over", "APPL", apps::kInfoPlistLimit + 1));
    write(dir / "Empty.app/Contents/Info.plist", "");
    stdfs::create_directories(dir / "Linked.app/Contents");
    // The links are placed at three depths: the list itself, the Contents folder, and a folder
    // above the bundle. Each leads to the valid Xml.app, so a refusal can only come from the link
    // on the way.
    stdfs::create_symlink(dir / "Xml.app/Contents/Info.plist", dir / "Linked.app/Contents/Info.plist");
    stdfs::create_directories(dir / "LinkedContents.app");
    stdfs::create_directory_symlink(dir / "Xml.app/Contents", dir / "LinkedContents.app/Contents");
    stdfs::create_directory_symlink(dir.path(), dir / "folder-link");
    // Confirms that the padding hit the limit exactly; otherwise the Full.app and Over.app cases
    // would not test the boundary.
    ASSERT_EQ(stdfs::file_size(dir / "Full.app/Contents/Info.plist"), apps::kInfoPlistLimit);

    // One trailing slash is tolerated, but "." and ".." are refused even where they lead back to
    // the same valid bundle. A path to the list inside a bundle is not a bundle either, nor are
    // the root and the empty text.
    const struct {
        std::string location;
        const char* identifier;  // nullptr: none
    } cases[] = {
        {dir / "Xml.app", "com.x.xml"},
        {dir / "Bin.app", "com.x.bin"},
        {dir / "Xml.app/", "com.x.xml"},
        {dir / "Finder.app", "com.apple.finder"},
        {dir / "Full.app", "com.x.full"},
        {dir / "OtherFinder.app", nullptr},
        {dir / "Framework.app", nullptr},
        {dir / "NoType.app", nullptr},
        {dir / "Over.app", nullptr},
        {dir / "Empty.app", nullptr},
        {dir / "Linked.app", nullptr},
        {dir / "LinkedContents.app", nullptr},
        {dir / "folder-link/Xml.app", nullptr},
        {dir / "Xml.app/../Xml.app", nullptr},
        {dir / "./Xml.app", nullptr},
        {dir / "Missing.app", nullptr},
        {dir / "Xml.app/Contents/Info.plist", nullptr},
        {"/", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto identifier = apps::verified_identifier(c.location);
        if (c.identifier == nullptr)
            EXPECT_FALSE(identifier.has_value()) << c.location;
        else
            EXPECT_EQ(identifier.value_or("<none>"), c.identifier) << c.location;
    }
}

TEST(ApplicationLocations, FirstBundleByFolderOrderNeverInsideABundleOrThroughALink) {
    TempDir dir;
    // Tools is a plain folder, so the search goes down into it. Outer.app is a bundle, so
    // Inner.app inside it must not appear, and neither may the bundle whose name starts with a
    // dot.
    write(dir / "first/Tools/Deep.app/Contents/Info.plist", xml_plist("com.x.deep"));
    write(dir / "first/Same.app/Contents/Info.plist", xml_plist("com.x.same"));
    write(dir / "second/Same.app/Contents/Info.plist", xml_plist("com.x.same"));
    write(dir / "first/Outer.app/Contents/Info.plist", xml_plist("com.x.outer"));
    write(dir / "first/Outer.app/Contents/Helpers/Inner.app/Contents/Info.plist", xml_plist("com.x.inner"));
    write(dir / "first/.Hidden.app/Contents/Info.plist", xml_plist("com.x.hidden"));
    write(dir / "elsewhere/Far.app/Contents/Info.plist", xml_plist("com.x.far"));
    stdfs::create_directory_symlink(dir / "elsewhere", dir / "first/linked");
    stdfs::create_directory_symlink(dir / "second", dir / "second-link");

    // com.x.same exists in both folders, and the one listed first supplies the location. The
    // missing folder is skipped without losing the results of the others.
    const auto found = apps::application_locations({dir / "first", dir / "second", dir / "missing"});
    EXPECT_EQ(found, (std::map<std::string, std::string, std::less<>>{{"com.x.deep", dir / "first/Tools/Deep.app"},
                                                                      {"com.x.outer", dir / "first/Outer.app"},
                                                                      {"com.x.same", dir / "first/Same.app"}}));
    // A folder of applications that is itself a link is not searched.
    EXPECT_TRUE(apps::application_locations({dir / "second-link"}).empty());
}

// This machine's own /proc: a program started from a bundle is seen while it
// runs and no longer once it has ended.
TEST(RunningBundleIdentifiers, SeesAProgramStartedFromABundleOnThisMachine) {
    TempDir dir;
    const std::string program = dir / "Sleeper.app/Contents/MacOS/sleeper";
    write(dir / "Sleeper.app/Contents/Info.plist", xml_plist("com.example.sleeper"));
    stdfs::create_directories(stdfs::path(program).parent_path());
    // The program is a real copy inside the bundle, not a link, because the kernel's exe entry
    // names the resolved file and would otherwise point to /bin/sleep.
    stdfs::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);

    platform::process::SpawnOptions options;
    options.program = program;
    // Thirty seconds keeps the program alive well beyond the first scan; the test ends it early
    // with kill.
    options.arguments = {"30"};
    options.output = platform::process::Stdio::Null;
    auto child = platform::process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    const auto running = apps::running_bundle_identifiers();
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->contains("com.example.sleeper"));
    child->kill();
    // The wait must come before the second scan, which could otherwise still find the process on
    // its way out.
    ASSERT_TRUE(child->wait().has_value());
    EXPECT_FALSE(apps::running_bundle_identifiers()->contains("com.example.sleeper"));
}

}  // namespace
