/*
 * Turns typed records into the ordered maps handed to the platform and checks the result key by
 * key, then does the reverse for photo selection members. Most tests fill a record, put JSON
 * object text in its extras, call the record's toPlatformMap and compare values and key order;
 * extras are laid down first and typed keys are set over them. The full reader, _extras, serves as
 * the reference for how extras must read. Later tests check that repeated parents, texts and
 * identities share storage without a change to one map showing in another. A thread carries state
 * from one finding to the next, so tests that depend on what was mapped before use threads of
 * their own.
 */
#include "orvane_engine/typed_contract.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel/codec.hpp"

namespace orvane_engine::typed_contract {
namespace {

// Lists the keys in the map's own order, so a test can check order apart from values. The text
// pointer is dereferenced unchecked, so this only suits maps whose keys are all text.
std::vector<std::string> keys(const Map& m) {
    std::vector<std::string> out;
    for (const auto& entry : m) out.push_back(*entry.key.get_string());
    return out;
}

// A finding with path, identity and snapshot left unset, so its map has just the seven typed keys
// besides those of the extras. The extras must be the text of a JSON object: "{}" stands for none,
// while an empty string fails the conversion. The action and tier are ones whose map text is
// checked by name; protected_ must come out without its underscore.
dto::Finding finding(std::string extras) {
    dto::Finding f;
    f.id = "file-1";
    f.title = "a.iso";
    f.category = "Personal files";
    f.action = dto::FindingAction::photoDelete;
    f.tier = dto::FindingTier::protected_;
    f.bytes = 10;
    f.bytesKnown = true;
    f.extras = std::move(extras);
    return f;
}

TEST(Contract, FindingKeysInOrderWithFlagsFourthInTheIdentity) {
    dto::Finding f = finding("{}");
    Map m = FindingContract::toPlatformMap(f);
    EXPECT_EQ(keys(m), (std::vector<std::string>{"id", "title", "category", "action", "tier", "bytes", "bytesKnown"}));
    EXPECT_EQ(*m.find("action"), Value("photoDelete"));
    EXPECT_EQ(*m.find("tier"), Value("protected"));

    // Being set is what brings these keys in, whatever they hold: a default identity still yields
    // all ten of its keys. The three follow the typed keys in the order path, identity, snapshot.
    f.path = "/home/a.iso";
    f.identity = dto::FileIdentity{};
    f.snapshot = dto::Snapshot{};
    m = FindingContract::toPlatformMap(f);
    EXPECT_EQ(keys(m), (std::vector<std::string>{"id", "title", "category", "action", "tier", "bytes", "bytesKnown",
                                                 "path", "identity", "snapshot"}));
    EXPECT_EQ(keys(*m.find("identity")->get_map()),
              (std::vector<std::string>{"device", "inode", "mode", "flags", "links", "size", "modified", "nanos",
                                        "changed", "changeNanos"}));
}

// The extras lay down members, then bytes as "old". Setting the typed bytes replaces that value
// with 10 but leaves the key second, and the remaining typed keys are appended after it in their
// usual order, which is why bytes is missing between tier and bytesKnown.
TEST(Contract, ExtrasComeFirstAndATypedKeyKeepsItsExtrasPosition) {
    const Map m = FindingContract::toPlatformMap(finding(R"({"members":[1,{"b":2,"a":null}],"bytes":"old"})"));
    EXPECT_EQ(keys(m), (std::vector<std::string>{"members", "bytes", "id", "title", "category", "action", "tier",
                                                 "bytesKnown"}));
    EXPECT_EQ(*m.find("bytes"), Value::int64(10));
    const Value& members = *m.find("members");
    ASSERT_TRUE(members.is_list());
    EXPECT_EQ(keys(*(*members.get_list())[1].get_map()), (std::vector<std::string>{"b", "a"}));  // document order
}

// An unset field is treated in one of two ways. The event's phase is left out of the typed keys,
// so "walking" from the extras survives. The history item's state is written as null, so "trashed"
// does not.
TEST(Contract, OmittedAgainstNull) {
    dto::EventPayload event;
    event.type = "phase";
    event.extras = R"({"phase":"walking"})";
    const Map e = EventPayloadContract::toPlatformMap(event);
    EXPECT_EQ(*e.find("phase"), Value("walking"));  // an omitted key leaves the extras one

    // state, bytes and trashPath are all unset here, yet the first two must appear as null and the
    // third must have no key.
    dto::HistoryItem item;
    item.id = "i";
    item.path = "/p";
    item.extras = R"({"state":"trashed"})";
    const Map h = HistoryItemContract::toPlatformMap(item);
    EXPECT_TRUE(h.find("state")->is_null());  // a null key overrides it
    EXPECT_TRUE(h.find("bytes")->is_null());
    EXPECT_FALSE(h.contains("trashPath"));
}

// The extras of a checkpoint go into its nested payload map. Without roots, the payload keeps the
// text the extras hold under that key, and an unset processed adds nothing. Once set, roots takes
// over the first position it had in the extras, cursor stays second and processed is appended.
TEST(Contract, CheckpointRootsOnlyWhenThereAreAny) {
    dto::Checkpoint checkpoint;
    checkpoint.job_id = "j";
    checkpoint.extras = R"({"roots":"extras own","cursor":3})";
    // The payload is copied out because the map it sits in is a temporary that is gone at the end
    // of this statement; a reference would dangle.
    Map payload = *CheckpointContract::toPlatformMap(checkpoint).find("payload")->get_map();
    EXPECT_EQ(*payload.find("roots"), Value("extras own"));
    EXPECT_FALSE(payload.contains("processed"));
    checkpoint.roots = dto::Strings{"/a"};
    checkpoint.processed = 4;
    payload = *CheckpointContract::toPlatformMap(checkpoint).find("payload")->get_map();
    EXPECT_EQ(*payload.find("roots"), Value(platform::channel::List{Value("/a")}));
    EXPECT_EQ(keys(payload), (std::vector<std::string>{"roots", "cursor", "processed"}));
}

// The expected words are written out instead of derived from the enumerators, so a changed word
// fails here even when the code still agrees with itself.
TEST(Contract, CleanupStatesAreTheEnginesWords) {
    struct Case {
        dto::CleanupState state;
        const char* text;
    };
    for (const Case& c : {Case{dto::CleanupState::pending_trash, "pending_trash"},
                          Case{dto::CleanupState::needs_attention, "needs_attention"},
                          Case{dto::CleanupState::trashed, "trashed"},
                          Case{dto::CleanupState::pending_restore, "pending_restore"}}) {
        dto::CleanupEntry entry;
        entry.state = c.state;
        entry.extras = "{}";
        EXPECT_EQ(*CleanupEntryContract::toPlatformMap(entry).find("state"), Value(c.text));
    }
}

// Covers empty text, valid JSON that is not an object, and text that breaks off or is not JSON.
// Each must throw ContractError instead of giving a map with the extras dropped.
TEST(Contract, BadExtrasFailTheConversion) {
    for (const char* extras : {"", "[]", "{\"a\":", "nonsense", "\"text\""})
        EXPECT_THROW(FindingContract::toPlatformMap(finding(extras)), ContractError) << extras;
    // Well-formed JSON, but 200 lists inside one another within the object: refused for its depth
    // alone.
    std::string deep(200, '[');
    deep = "{\"a\":" + deep + std::string(200, ']') + "}";
    EXPECT_THROW(_extras(deep), ContractError);
}

// Records read their extras with a quick reader of their own that leaves
// anything unusual to the full one: the two must agree value for value, kind
// for kind, and fail alike, for events and cleanup entries both.
TEST(Contract, RecordExtrasReadAsTheFullReaderReadsThem) {
    // Forty lists deep, against the 200 refused in the test above. Only agreement between the
    // readers is asserted for it, not which way it goes.
    const std::string deep = "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}";
    // The integers sit on both sides of the signed 32-bit, signed 64-bit and unsigned 64-bit
    // limits, where the kind of the value may change; 1e400 is beyond a double. Some texts carry
    // typed keys such as type, state and id, which must be replaced in place. Among the parents, a
    // path of "]}" shows that brackets inside text must not end the list, and the last one lacks a
    // closing brace, so it must fail.
    const std::vector<std::string> texts = {
        "{}",
        " { \"a\" : [ 1 , { \"b\" : null } ] , \"c\" : true , \"d\" : false } ",
        R"({"esc":"q\" b\\ s\/ \b\f\n\r\t end","u":"\u00e9\ud83d\ude00"})",
        "{\"utf8\":\"Caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
        R"({"n":[0,-0,-1,2147483647,2147483648,-2147483648,-2147483649,9223372036854775807]})",
        R"({"u":[9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809]})",
        R"({"r":[1.5,-0.0,1e3,2E-2,0.1,123456789.125e-3,1e400]})",
        R"({"a":1,"a":2,"type":"extras own"})",
        R"({"state":"extras own","parents":[],"id":"extras own too"})",
        // objects in lists, read before and again, alike and not
        R"({"parents":[{"path":"/","identity":{"inode":2}},{"path":"/a","identity":{"inode":3}}]})",
        R"({"parents":[{"path":"/","identity":{"inode":2}},{"path":"/b","identity":{"inode":4}}],"x":[{}]})",
        R"({"parents":[{"path":"/","identity":{"inode":2}} ,{"path":"/a" ,"identity":{"inode":3}}]})",
        R"({"parents":[{"path":"/","identity":{"inode":2}},{"path":"/a","identity":{"inode":3}}],"p":{"q":1}})",
        R"({"parents":[{"path":"/","identity":{"inode":2}},{"path":"]}","identity":{"inode":3}}]})",
        R"({"parents":[{"path":"/","identity":{"inode":2}},{"path":"/a","identity":{"inode":3}])",
        deep,
        // failures: each reader gives the full reader's message
        "", "[]", "{", "{\"a\":1,}", "{\"a\":1} x", "{\"a\":01}", "{\"a\":1.}", "{\"a\":\"\x01\"}",
        "{\"a\":\"\xC3\x28\"}", "{\"a\":\"\xED\xA0\x80\"}", "{'a':1}", "{\"a\":tru}", "\xEF\xBB\xBF{}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        dto::EventPayload event;
        event.type = "progress";
        event.extras = text;
        std::optional<Map> expected;
        std::string expectedFailure;
        // If _extras throws, expected stays empty and expectedFailure holds the message; agree
        // tells the two outcomes apart by that.
        try {
            expected = _extras(text);
            expected->set("type", Value("progress"));
        } catch (const ContractError& e) {
            expectedFailure = e.what();
        }
        // The record's map is the full reader's, or fails with its message.
        const auto agree = [&expectedFailure](const std::optional<Map>& full, const auto& map) {
            try {
                const Map m = map();
                // A fatal check inside the lambda returns from the lambda alone, so the cleanup
                // entry is still compared after the event fails. It also guards the dereference of
                // full below.
                ASSERT_TRUE(full) << "the full reader fails with: " << expectedFailure;
                EXPECT_EQ(m, *full);
                EXPECT_EQ(keys(m), keys(*full));
            } catch (const ContractError& e) {
                // Both readers must have failed, and with the same words. expectedFailure is
                // captured by reference and belongs to the current text.
                EXPECT_FALSE(full);
                EXPECT_EQ(e.what(), expectedFailure);
            }
        };
        agree(expected, [&] { return EventPayloadContract::toPlatformMap(event); });
        // A cleanup entry: its typed keys set over the extras.
        dto::CleanupEntry entry;
        entry.id = "e1";
        entry.job_id = "cleanup-1";
        entry.original = "/home/u/a.txt";
        entry.trash = "/home/u/.Trash/a.txt";
        entry.state = dto::CleanupState::pending_trash;
        entry.source_finding_id = "f1";
        entry.extras = text;
        std::optional<Map> expectedEntry;
        // The keys are set in the order the contract must write them, since agree compares order
        // too. trash_snapshot and terminal_error are unset in the entry and must come out as null,
        // not be left out. A failure needs no handling: it comes from the same text as the
        // event's, so expectedFailure already holds its message.
        try {
            expectedEntry = _extras(text);
            expectedEntry->set("id", Value("e1"));
            expectedEntry->set("job_id", Value("cleanup-1"));
            expectedEntry->set("original", Value("/home/u/a.txt"));
            expectedEntry->set("trash", Value("/home/u/.Trash/a.txt"));
            expectedEntry->set("expected", StoredSnapshotContract::toPlatformMap(entry.expected));
            expectedEntry->set("trash_snapshot", Value());
            expectedEntry->set("state", Value("pending_trash"));
            expectedEntry->set("source_finding_id", Value("f1"));
            expectedEntry->set("terminal_error", Value());
        } catch (const ContractError&) {
        }
        agree(expectedEntry, [&] { return CleanupEntryContract::toPlatformMap(entry); });
    }
}

// A finding's parent folders are the same objects in every finding below
// them: each is read once and its maps share it, however the finding changes.
TEST(Contract, RepeatedParentsAreSharedAcrossFindings) {
    const std::string parents =
        R"("parents":[{"identity":{"device":1,"inode":2},"path":"/"},{"identity":{"device":1,"inode":7},"path":"/a"}])";
    std::vector<Map> maps;
    for (const char* own : {R"({"group":"g1",)", R"({"group":"g2",)"}) {
        dto::Finding f = finding(own + parents + "}");
        maps.push_back(FindingContract::toPlatformMap(std::move(f)));
    }
    // Returns a reference into the map passed in, so that map must outlive the use of the result.
    const auto parent = [](const Map& m, std::size_t i) -> const Map& {
        return *(*m.find("parents")->get_list())[i].get_map();
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(parent(maps[0], i).is_shared());
        // These are addresses, not values: equal pointers mean both maps read the very same stored
        // entry. The next check compares the contents with the full reader's, as sharing the wrong
        // object would pass this one.
        EXPECT_EQ(parent(maps[0], i).find("path"), parent(maps[1], i).find("path")) << "one copy of the entries";
        EXPECT_EQ(parent(maps[0], i), *_extras("{" + parents + "}").find("parents")->get_list()->at(i).get_map());
    }
    // a change to one finding's parent leaves the other's as read
    Map& changed = *(*maps[0].find("parents")->get_list())[1].get_map();
    // Inode 7 becomes 8 two levels below the list. The write must land in storage that the first
    // map no longer shares, or the second would read 8 as well.
    changed.find("identity")->get_map()->set("inode", 8);
    EXPECT_EQ(*parent(maps[1], 1).find("identity")->get_map()->find("inode"), Value(7));
    EXPECT_EQ(*parent(maps[0], 1).find("identity")->get_map()->find("inode"), Value(8));
}

// Objects read once (a duplicate group's members, a folder of its own) pass
// by the thousand beside the parents that every finding repeats: those stay
// one copy however many pass.
TEST(Contract, ParentsStaySharedPastThousandsOfObjectsReadOnce) {
    // Gives the address of the first parent's path entry, so equal results mean one shared copy.
    const auto path = [](const Map& m) { return (*m.find("parents")->get_list())[0].get_map()->find("path"); };
    std::vector<Map> maps;
    // Each finding has the root folder "/" as first parent and a folder of its own, "/d0" to
    // "/d19999", as second. All the maps are kept, so an address found in two of them cannot be
    // freed storage that was used again.
    for (int n = 0; n < 20000; ++n) {
        const std::string own = R"({"path":"/d)" + std::to_string(n) + R"("})";
        maps.push_back(FindingContract::toPlatformMap(
            finding(R"({"parents":[{"identity":{"device":1,"inode":2},"path":"/"},)" + own + "]}")));
    }
    for (const Map& m : maps) ASSERT_EQ(path(m), path(maps[0])) << "one copy of the parent's entries";
}

// Findings of one shape repeat most of their texts (category, tier, reason):
// a finding made after another of its shape holds each repeated text in one
// place with it, and a change to either leaves the other as read.
TEST(Contract, RepeatedTextsAreSharedAcrossFindings) {
    std::vector<Map> maps;
    // On a fresh thread, file-1 is sure to be the first finding of its shape, whatever other tests
    // mapped. Sharing is therefore asserted between the second and third, while the first need
    // only hold equal text. The maps are read after the join, so shared texts must outlive the
    // thread that made them.
    std::thread([&] {
        for (const char* id : {"file-1", "file-2", "file-3"}) {
            dto::Finding f = finding(R"({"reason":"Regenerated by the next build, so it can go.","owner":null,)"
                                     R"("recovery":"trash","digest":")" + std::string(id) + R"("})");
            f.id = id;
            f.title = std::string(id) + ".iso";
            maps.push_back(FindingContract::toPlatformMap(std::move(f)));
        }
    }).join();
    const auto text = [](const Map& m, const char* key) { return m.find(key)->get_string(); };
    for (const char* key : {"reason", "recovery", "category", "action", "tier"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(text(maps[1], key), text(maps[2], key)) << "one copy of the text";
        EXPECT_EQ(*text(maps[1], key), *text(maps[0], key));
    }
    // The texts that differ must not be carried over from the finding before. The digest comes
    // from the extras and equals the id, so for file-3 only the title has another text,
    // "file-3.iso".
    for (const char* key : {"id", "title", "digest"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(*text(maps[1], key), *text(maps[2], key));
        EXPECT_EQ(*text(maps[2], key), std::string(key) == "title" ? "file-3.iso" : "file-3");
    }
    maps[1].find("reason")->get_string()->append(" Changed.");
    EXPECT_EQ(*text(maps[2], "reason"), "Regenerated by the next build, so it can go.");
    EXPECT_EQ(*text(maps[1], "reason"), "Regenerated by the next build, so it can go. Changed.");
}

// A file's snapshot names the file itself as its root: the root and the
// identity are one set of entries until either changes; a snapshot of
// another root has its own.
TEST(Contract, AFileSnapshotsRootIsItsIdentityShared) {
    // Both have device 1 but differ in inode, 2 for the file and 3 for the folder, so the inode
    // tells which identity a map holds.
    const dto::FileIdentity file{1, 2, 0100644, 0, 1, 10, 11, 12, 13, 14};
    const dto::FileIdentity folder{1, 3, 040755, 0, 2, 4096, 21, 22, 23, 24};
    const auto root = [](const Map& m) -> const Map& {
        return *m.find("snapshot")->get_map()->find("root")->get_map();
    };
    for (const bool shape_known : {false, true}) {  // the first map of a shape, then one made from it
        SCOPED_TRACE(shape_known);
        dto::Finding f = finding(R"({"owner":null})");
        f.identity = file;
        f.snapshot = dto::Snapshot{file, "fp", 10, 1};
        Map m = FindingContract::toPlatformMap(f);
        const Map& identity = *m.find("identity")->get_map();
        EXPECT_EQ(identity, FileIdentityContract::toPlatformMap(file));
        EXPECT_EQ(root(m), identity);
        EXPECT_EQ(root(m).find("inode"), identity.find("inode")) << "one copy of the entries";
        EXPECT_EQ(*m.find("snapshot")->get_map(), SnapshotContract::toPlatformMap(*f.snapshot));

        // a change to the root leaves the identity as read
        m.find("snapshot")->get_map()->find("root")->get_map()->set("inode", Value::int64(99));
        EXPECT_EQ(*root(m).find("inode"), Value::int64(99));
        EXPECT_EQ(*m.find("identity")->get_map()->find("inode"), Value::int64(2));

        // Same finding with the folder as root: the root must now read inode 3 while the identity
        // keeps 2, even though the map before it had the two shared.
        f.snapshot = dto::Snapshot{folder, "fp", 4096, 3};
        const Map other = FindingContract::toPlatformMap(f);
        EXPECT_EQ(root(other), FileIdentityContract::toPlatformMap(folder));
        EXPECT_EQ(*other.find("identity")->get_map(), FileIdentityContract::toPlatformMap(file));
    }
}

// A thread reuses the keys of the finding map it made last for the next one
// with the same extras keys: whatever came before, a finding maps as it does
// on a thread of its own, or fails alike.
TEST(Contract, AFindingMapsTheSameWhateverWasMappedBeforeIt) {
    // 2^63, the first value a signed 64-bit integer cannot hold. The tests use it plus one, which
    // a double would round, so a detour through either type shows up.
    constexpr std::uint64_t kPastSigned = std::uint64_t{1} << 63;
    // bytes also goes into the path and the identity's device, so records with different sizes
    // differ in all three places.
    const auto with = [](std::string extras, bool path, bool identity, std::uint64_t bytes = 10) {
        dto::Finding f = finding(std::move(extras));
        f.bytes = bytes;
        if (path) f.path = "/home/build/" + std::to_string(bytes);
        if (identity) f.identity = dto::FileIdentity{bytes, 7, 0644, 1, 4096, -5, 6, 7, 8, 9};
        return f;
    };
    const std::string usual = R"({"owner":null,"reason":"Regenerated by the next build.","recovery":"trash"})";
    // The first record is the usual shape, and the others each depart from it: other values under
    // the same keys, no path, reordered, fewer or more extras keys, nested values where text was,
    // a typed key among the extras, an escaped text, broken JSON, and no extras at all. Reusing
    // keys wrongly after any of them would show in the next map.
    std::vector<dto::Finding> records = {
        with(usual, true, true),
        with(R"({"owner":"com.example.app","reason":"Old.","recovery":"tool"})", true, true, kPastSigned + 1),
        with(usual, false, true),
        with(R"({"reason":"r","owner":null,"recovery":"trash"})", true, true),
        with(R"({"owner":null,"reason":"x"})", true, true),
        with(R"({"owner":null,"reason":"x","recovery":"trash","more":[1,{"b":2.5}]})", true, true),
        with(R"({"owner":{"a":[1,-2]},"reason":"x","recovery":false})", true, true),
        with(R"({"bytes":"old","members":[1]})", true, true),
        with(R"({"owner":"caf\u00e9","reason":"x","recovery":"trash"})", true, true),
        with(R"({"owner":null,"reason":"x","recovery":)", true, true),
        with("{}", false, false),
    };
    records.back().snapshot = dto::Snapshot{dto::FileIdentity{}, "fp", 3, 4};

    struct Outcome {
        std::optional<Map> map;
        std::string failure;
    };
    // `before` first, then `f`, on a fresh thread; one kept and one given up
    const auto on_a_thread = [](const dto::Finding* before, dto::Finding f) {
        // A new thread has mapped nothing yet, so `before` is the only thing that can influence
        // `f`. out is written on that thread and read only after the join.
        Outcome out;
        std::thread([&] {
            if (before != nullptr) {
                // A failure of `before` is dropped on purpose: a finding that failed must leave
                // nothing behind that alters the next. It is passed as a temporary copy, `f` as a
                // named object, so both ways of passing are covered.
                try {
                    (void)FindingContract::toPlatformMap(dto::Finding(*before));
                } catch (const ContractError&) {
                }
            }
            try {
                out.map = FindingContract::toPlatformMap(f);
            } catch (const ContractError& e) {
                out.failure = e.what();
            }
        }).join();
        return out;
    };
    // All 121 ordered pairs of the eleven records, each record after itself included, against the
    // result of the second one alone.
    for (const dto::Finding& f : records) {
        const Outcome alone = on_a_thread(nullptr, f);
        for (const dto::Finding& before : records) {
            SCOPED_TRACE(before.extras + " then " + f.extras);
            const Outcome after = on_a_thread(&before, f);
            // Stops the test if one outcome is a map and the other a failure, so both maps can be
            // dereferenced below.
            ASSERT_EQ(after.map.has_value(), alone.map.has_value()) << after.failure << alone.failure;
            if (alone.map) {
                EXPECT_EQ(*after.map, *alone.map);
                EXPECT_EQ(keys(*after.map), keys(*alone.map));
            } else {
                EXPECT_EQ(after.failure, alone.failure);
            }
        }
    }
    // and the whole table twice over on one thread, each shape met again
    // after several others
    std::vector<Outcome> alone;
    // Outcomes line up with records by index, which the loop below relies on.
    for (const dto::Finding& f : records) alone.push_back(on_a_thread(nullptr, f));
    std::thread([&] {
        for (int round = 0; round < 2; ++round)
            for (std::size_t i = 0; i < records.size(); ++i) {
                SCOPED_TRACE(records[i].extras);
                try {
                    const Map m = FindingContract::toPlatformMap(dto::Finding(records[i]));
                    // Returns from the thread's function on failure, skipping the remaining
                    // rounds, and keeps the next line from reading an empty map.
                    ASSERT_TRUE(alone[i].map);
                    EXPECT_EQ(m, *alone[i].map);
                } catch (const ContractError& e) {
                    // For a record that maps on its own, the stored failure is empty, so an
                    // unexpected error is caught by this comparison.
                    EXPECT_EQ(e.what(), alone[i].failure);
                }
            }
    }).join();
    // and the same finding twice in a row, from a record that is kept
    const Map first = FindingContract::toPlatformMap(records[1]);
    // Neither call may use up the record, as it is passed by name both times. Its size and device
    // are 9223372036854775809 and must arrive exactly, as unsigned values.
    EXPECT_EQ(FindingContract::toPlatformMap(records[1]), first);
    EXPECT_EQ(*first.find("bytes"), Value::uint64(kPastSigned + 1));
    EXPECT_EQ(*first.find("identity")->find("device"), Value::uint64(kPastSigned + 1));
}

TEST(Contract, UnsignedValuesStayExactAndOnlyTheChannelCodecRefusesTheLargeOnes) {
    // Up to 9223372036854775807 the result is an ordinary signed value; one more and it becomes an
    // unsigned one, with no rounding or wrap to a negative number.
    EXPECT_EQ(_u64(9223372036854775807ull), Value::int64(9223372036854775807ll));
    const Value big = _u64(9223372036854775808ull);
    ASSERT_NE(big.get_uint64(), nullptr);
    EXPECT_EQ(*big.get_uint64(), 9223372036854775808ull);

    // a FUSE or network identity keeps its exact device in the map
    dto::Finding f = finding("{}");
    dto::FileIdentity identity;
    identity.device = std::numeric_limits<std::uint64_t>::max();
    f.identity = identity;
    const Map m = FindingContract::toPlatformMap(f);
    EXPECT_EQ(*m.find("identity")->find("device")->get_uint64(), std::numeric_limits<std::uint64_t>::max());
    // The map can hold the largest unsigned value but the codec cannot send it: encoding reports
    // an error instead of changing the number.
    const auto encoded = platform::channel::encode(Value(m));
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message, "Native presentation cannot represent this unsigned value.");
    // within the signed range it crosses the codec as a plain integer
    const auto small = platform::channel::encode(Value(Map{{Value("n"), Value::uint64(5)}}));
    ASSERT_TRUE(small);
    EXPECT_EQ(*platform::channel::decode(*small)->find("n")->get_int(), 5);
}

// Reads a selection member out of a loose map. id is preferred over assetId and score over
// quality; the second of each pair is used when the first is missing. Absent flags read as false,
// and an absent diversity as unset.
TEST(Contract, SelectionMembers) {
    const Map quality{{Value("assetId"), Value("A")}, {Value("quality"), Value(0.5)}};
    dto::PhotoSelectionMember m = selectionMember(quality);
    EXPECT_EQ(m.assetId, "A");
    EXPECT_EQ(m.score, 0.5);
    EXPECT_FALSE(m.diversity);
    EXPECT_FALSE(m.favorite || m.protected_ || m.globalKeeperAnchor || m.utilityOnly || m.qualityOnly);

    // Both names are given in each pair, so id 7 wins and is turned into the text "7", and the
    // integer score 2 wins over quality 0.1 and becomes 2.0.
    m = selectionMember(Map{{Value("id"), Value(7)}, {Value("assetId"), Value("ignored")},
                            {Value("favorite"), Value("true")}, {Value("protected"), Value(true)},
                            {Value("score"), Value(2)}, {Value("quality"), Value(0.1)}, {Value("diversity"), Value(0.25)}});
    EXPECT_EQ(m.assetId, "7");
    EXPECT_FALSE(m.favorite);  // text is not the boolean true
    EXPECT_TRUE(m.protected_);
    EXPECT_EQ(m.score, 2.0);
    EXPECT_EQ(m.diversity, 0.25);

    // The fallback is lenient and the direct keys are strict: a quality that is text just leaves
    // the score unset, whereas a score that is text, or a diversity present but null, throws.
    EXPECT_FALSE(selectionMember(Map{{Value("id"), Value("x")}, {Value("quality"), Value("high")}}).score);
    EXPECT_THROW(selectionMember(Map{{Value("id"), Value("x")}, {Value("score"), Value("high")}}), ContractError);
    EXPECT_THROW(selectionMember(Map{{Value("id"), Value("x")}, {Value("diversity"), Value()}}), ContractError);
    EXPECT_EQ(value_text(Value()), "null");
    EXPECT_EQ(value_text(Value(true)), "true");
}

}  // namespace
}  // namespace orvane_engine::typed_contract
