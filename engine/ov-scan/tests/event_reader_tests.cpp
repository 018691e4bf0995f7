/*
 * Checks the lenient reading of one line of event JSON, which describes what the envelope and the
 * members hold and keeps a state for each member instead of refusing the whole line for one bad
 * part. There are two ways in: read_event_line takes text, while parse_event_line followed by
 * read_event_value goes through a parsed value that carries its text, and both must describe an
 * event alike. The result points into its source, so the tests keep that source alive while they
 * look at it. The stricter read_event is called on similar lines to show that it still refuses
 * them.
 */
#include <ov_scan/event_reader.hpp>

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ov_json/shallow.hpp"

namespace ov_scan {
namespace {

using Member = EventLine::Member;

// A complete identity record, so that a failure in a case that embeds it comes from the part the
// case spoils and not from here.
const std::string kIdentity =
    R"({"device":1,"inode":2,"mode":33188,"links":1,"size":3,"modified":4,"nanos":5,"changed":6,"changeNanos":7})";

// The line points into its text: the text must outlive it.
EventLine line_of(std::string_view text) {
    // A refused text is reported as a test failure and replaced by an empty line, so the caller's
    // checks go on without touching a missing value.
    auto read = read_event_line(text);
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(*read) : EventLine{};
}

TEST(EventLine, TheEnvelopeIsDescribedNotRefused) {
    // The expected description of one line: one says whether the version is the integer 1, job and
    // type are empty when the member is absent or not text, and known says whether the type is one
    // the reader handles. An error line has a readable type and is still not known.
    struct Case {
        const char* name;
        std::string text;
        bool one;
        std::optional<std::string> job, type;
        bool known;
    };
    const Case cases[] = {
        {"whole", R"({"protocolVersion":1,"jobId":"J","elapsedMs":2,"type":"progress","processed":1,"bytesRead":0})",
         true, "J", "progress", true},
        // what the engine reads as its own refusals, in its own order
        {"float version", R"({"protocolVersion":1.0,"jobId":"J","type":"phase"})", false, "J", "phase", true},
        {"text version", R"({"protocolVersion":"1","jobId":"J","type":"phase"})", false, "J", "phase", true},
        {"no version", R"({"jobId":"J","type":"phase"})", false, "J", "phase", true},
        {"numeric job", R"({"protocolVersion":1,"jobId":7,"type":"phase"})", true, std::nullopt, "phase", true},
        {"numeric type", R"({"protocolVersion":1,"jobId":"J","type":3})", true, "J", std::nullopt, false},
        {"no type", R"({"protocolVersion":1,"jobId":"J"})", true, "J", std::nullopt, false},
        {"other case", R"({"protocolVersion":1,"jobId":"J","type":"File"})", true, "J", "File", false},
        {"error line", R"({"protocolVersion":1,"jobId":"J","type":"error","message":"m"})", true, "J", "error", false},
        // members stored without being read may be missing or of any kind
        {"bare finished", R"({"protocolVersion":1,"jobId":"J","type":"finished","cancelled":false})", true, "J",
         "finished", true},
        {"odd progress", R"({"protocolVersion":1,"jobId":"J","type":"progress","processed":"x","elapsedMs":-1})", true,
         "J", "progress", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The line points into c.text, which lives in the array for the whole test.
        const EventLine line = line_of(c.text);
        EXPECT_EQ(line.protocol_one, c.one);
        EXPECT_EQ(line.job_id, c.job);
        EXPECT_EQ(line.type, c.type);
        EXPECT_EQ(line.known_type, c.known);
    }
    // The value is kept as the JSON text that was written, so a number comes back as the
    // characters 500, and an absent member gives empty text.
    EXPECT_EQ(line_of(R"({"type":"phase","processed":500})").processed, "500");
    EXPECT_EQ(line_of(R"({"type":"phase"})").processed, "");
}

TEST(EventLine, RecordMembersFailOneByOneTextMembersFallBack) {
    // The two members of a skipped event follow different rules. The path is a record member and
    // counts as Failed when it is absent, while the reason is a text member and is Missing when
    // absent or NotText when it holds a number.
    const EventLine skipped = line_of(R"({"type":"skipped","path":"/a","reason":5})");
    EXPECT_EQ(skipped.member("path"), Member::Read);
    EXPECT_EQ(std::get<EventData::Skipped>(skipped.data.value).path, "/a");
    EXPECT_EQ(skipped.member("reason"), Member::NotText);
    EXPECT_EQ(line_of(R"({"type":"skipped","path":"/a"})").member("reason"), Member::Missing);
    const EventLine bare = line_of(R"({"type":"skipped"})");
    EXPECT_EQ(bare.member("path"), Member::Failed);
    EXPECT_NE(bare.failure("path").find("missing field `path`"), std::string::npos) << bare.failure("path");

    // a bad snapshot record leaves the path readable, for the checks that come first
    const std::string snapshot_text = R"({"type":"snapshot","path":"/a","snapshot":{"root":)" + kIdentity +
                                      R"(,"fingerprint":"f","bytes":-1,"count":1},"parents":[{"x":1}]})";
    // The count of bytes is -1, which an unsigned field cannot hold. That fails the snapshot
    // member alone, and the path beside it stays Read.
    const EventLine snapshot = line_of(snapshot_text);
    EXPECT_EQ(snapshot.member("path"), Member::Read);
    EXPECT_EQ(snapshot.member("snapshot"), Member::Failed);
    EXPECT_NE(snapshot.failure("snapshot").find("expected u64"), std::string::npos) << snapshot.failure("snapshot");
    EXPECT_EQ(snapshot.parents, R"([{"x":1}])");  // stored unchanged, never read as a chain

    const std::string member = R"({"path":"/a","identity":)" + kIdentity + "}";
    const std::string group_text = R"({"type":"duplicateGroup","members":[)" + member + "," + member + "]}";
    // The members are read even though the digest is absent, because each member is judged on its
    // own.
    const EventLine group = line_of(group_text);
    EXPECT_EQ(group.member("members"), Member::Read);
    EXPECT_EQ(std::get<EventData::DuplicateGroup>(group.data.value).members.size(), 2u);
    EXPECT_EQ(group.member("digest"), Member::Missing);
    const std::string entry_text =
        R"({"type":"digestCache","entry":{"identity":)" + kIdentity + R"(,"partialDigest":"p"}})";
    const EventLine entry = line_of(entry_text);
    // The record lacks its digest version and so fails as a whole, but its text can still be
    // fetched exactly as it was written.
    EXPECT_EQ(entry.member("entry"), Member::Failed);
    EXPECT_NE(entry.failure("entry").find("missing field `digestVersion`"), std::string::npos);
    EXPECT_EQ(entry.text("entry"), R"({"identity":)" + kIdentity + R"(,"partialDigest":"p"})");
}

TEST(EventLine, OnlyTextThatIsNoObjectOrRepeatsAKeyIsRefused) {
    // In turn: an array, a bare number, an object that repeats a key, and an object that is never
    // closed.
    for (const char* text : {"[]", "1", R"({"type":"phase","type":"phase"})", R"({"type":"phase")"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_event_line(text));
    }
    // the worker's own reading stays strict about the same lines
    EXPECT_FALSE(read_event(R"({"protocolVersion":1,"jobId":"J","elapsedMs":1,"type":"skipped","path":"/a"})"));
    // A version written as 1.0 is enough for a refusal here, while the lenient reading of such a
    // line only reports protocol_one as false.
    EXPECT_FALSE(read_event(R"({"protocolVersion":1.0,"jobId":"J","elapsedMs":1,"type":"phase","phase":"p"})"));
}


// Ingestion reads the value that the line intake parsed; it must describe the
// event exactly as a reading of the text that value carries would.
TEST(EventLine, TheParsedValueReadsAsItsCarriedText) {
    const std::string member = R"({"path":"/a","identity":)" + kIdentity + "}";
    // The lines mix sound members with missing ones, wrong kinds, null, fractions and escapes, so
    // the two readings have to agree on failures and kept text as well as on good values.
    const std::string cases[] = {
        R"({"protocolVersion":1,"jobId":"J","elapsedMs":2,"type":"progress","processed":{"files":1},"x":[1]})",
        R"({"protocolVersion":1.0,"jobId":7,"type":"phase","processed":"x"})",
        R"({"type":3,"jobId":"J"})",
        R"({"type":"file","file":{"path":"/a/b","identity":)" + kIdentity + "}}",
        R"({"type":"directory","file":{"path":5}})",
        R"({"type":"skipped","path":"/a","reason":5})",
        R"({"type":"skipped","reason":"gone \u00e9\n"})",
        R"({"type":"snapshot","path":"/a","snapshot":{"root":)" + kIdentity +
            R"(,"fingerprint":"f","bytes":-1,"count":1},"parents":null})",
        R"({"type":"snapshot","path":"/a","parents":[{"x":1.5}]})",
        R"({"type":"duplicateGroup","digest":"ab","members":[)" + member + "," + member + "]}",
        R"({"type":"duplicateGroup","digest":[],"members":{}})",
        R"({"type":"digestCache","entry":{"identity":)" + kIdentity + R"(,"partialDigest":"p"}})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // The second argument is the size limit. Passing the text's own length shows that a line
        // exactly at the limit is still accepted.
        auto value = parse_event_line(text, text.size());
        ASSERT_TRUE(value) << value.error();
        // The expected reading starts from the carried text and not from the case's own text, so a
        // difference in spelling between the two would not matter. It is copied into a named
        // string because the expected line points into it.
        const std::string carried(ov_json::raw_text(value->at(std::string(ov_json::kCarriedTextKey))));
        const EventLine expected = line_of(carried);
        // The value stays in scope until the end of the round, after the last look at the line
        // read from it.
        auto read = read_event_value(*value);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->protocol_one, expected.protocol_one);
        EXPECT_EQ(read->job_id, expected.job_id);
        EXPECT_EQ(read->type, expected.type);
        EXPECT_EQ(read->known_type, expected.known_type);
        // The index tells which kind of event was chosen, so an unknown type must lead to the same
        // alternative on both ways.
        EXPECT_EQ(read->data.value.index(), expected.data.value.index());
        EXPECT_EQ(read->processed, expected.processed);
        EXPECT_EQ(read->parents, expected.parents);
        // This has to stop the test on a mismatch, since the loop below uses the expected count to
        // index the other list.
        ASSERT_EQ(read->members.size(), expected.members.size());
        for (std::size_t i = 0; i < expected.members.size(); ++i) {
            EXPECT_EQ(read->members[i].key, expected.members[i].key);
            EXPECT_EQ(read->members[i].state, expected.members[i].state);
            // The messages are compared too, so the way a line came in must not show in the reason
            // given for a failed member.
            EXPECT_EQ(read->members[i].failure, expected.members[i].failure);
            EXPECT_EQ(read->members[i].text, expected.members[i].text);
        }
        // a moved line keeps pointing at live text
        const EventLine moved = std::move(*read);
        // A short string keeps its characters inside the string object, so they change address
        // when that object moves. A view into such a string would be left behind, and this
        // comparison would catch it.
        EXPECT_EQ(moved.processed, expected.processed);
    }
    // a value built in memory is written out and read the same way
    const nlohmann::json built = {{"type", "skipped"}, {"path", "/a"}, {"reason", "r"}};
    // This value did not come from parse_event_line and has no carried text to read from.
    auto read = read_event_value(built);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<EventData::Skipped>(read->data.value).reason, "r");
    // the parse refuses what the line intake must refuse
    EXPECT_FALSE(parse_event_line(R"({"type":"phase","type":"phase"})", 64));
    // A second object after the first makes the line invalid, even though each of them is valid
    // alone.
    EXPECT_FALSE(parse_event_line(R"({"type":"phase"} {})", 64));
    // The text is 16 bytes long and the limit is 8, so size alone is the reason for this refusal.
    EXPECT_FALSE(parse_event_line(R"({"type":"phase"})", 8));
}

}  // namespace
}  // namespace ov_scan
