// Seeded random mutations of valid signals and base64 texts: every input must
// read or fail cleanly. Run it under the address and undefined-behaviour
// sanitizers, where an overrun, a leak or a wrapped size stops the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ov_json/value.hpp>

#include "ov_core/photo_distance.hpp"
#include "ov_core/photo_signals.hpp"
#include "photo_fixtures.hpp"

namespace {

using namespace ov_core::photo;
using photo_fixtures::encode_base64;

// Odd rounds edit the parsed tree and even rounds edit the text, so each way gets half of these:
// 1000 rounds.
constexpr int kSignalsRounds = 2000;
constexpr int kBase64Rounds = 20000;

// One to four edits, biased towards the bytes that shape JSON and base64.
void mutate(std::string& t, std::mt19937_64& rng, int max_edits = 4) {
    // The last three bytes, 0x80, 0xC3 and 0xFF, are not ASCII, so an edit can also leave text
    // that is not valid UTF-8.
    static const std::string kBytes = "{}[]\",:0123456789.-+eE nultrfas\\/=QAgw_\n\t\x01\x80\xc3\xff";
    // Gives 1 to max_edits edits. max_edits must be at least 1, because the remainder by zero is
    // undefined.
    const int edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_edits));
    for (int e = 0; e < edits; ++e) {
        // On an empty text the position is 0, where an insert is still valid. The cases that read
        // or erase a byte check for emptiness themselves, since an earlier edit may have removed
        // the last one.
        const std::size_t at = t.empty() ? 0 : rng() % t.size();
        const char c = kBytes[rng() % kBytes.size()];
        switch (rng() % 5) {
            case 0:
                if (!t.empty()) t[at] = c;
                break;
            case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            case 2:
                // Erases one to three bytes. Near the end erase stops at the last byte, so the
                // count needs no check.
                if (!t.empty()) t.erase(at, 1 + rng() % 3);
                break;
            case 3: {  // repeat a slice, which also repeats keys and nests values
                // substr shortens the slice at the end of the text and returns a copy, so
                // inserting it into the same string does not read from storage that is being
                // moved.
                const std::size_t len = 1 + rng() % 24;
                t.insert(at, t.substr(at, len));
                break;
            }
            default:
                // Flips a single bit, which can turn a letter into its other case or an ASCII byte
                // into one above 0x7F.
                if (!t.empty()) t[at] = static_cast<char>(t[at] ^ (1 << (rng() % 8)));
        }
    }
}

// Every value inside `v`, itself included.
void collect(nlohmann::json& v, std::vector<nlohmann::json*>& out) {
    // The parent goes in before its children, so the list holds at least the root. The pointers
    // hold only until the tree is next changed.
    out.push_back(&v);
    if (v.is_structured())
        for (auto& inner : v) collect(inner, out);
}

// Replaces one to three values of the tree by values of other kinds or shapes.
void mutate_tree(nlohmann::json& root, std::mt19937_64& rng) {
    using J = nlohmann::json;
    // 4294967296 is 2^32, one more than 32 bits can hold, and 2.0 is a whole number stored as
    // floating point. The explicit J::array calls keep the library from guessing between an array
    // and an object.
    const J kinds[] = {nullptr,
                       0,
                       -1,
                       4294967296ull,
                       1.5,
                       2.0,
                       "",
                       "available",
                       "QQ==",
                       "float64",
                       true,
                       J::array(),
                       J::object(),
                       J{{"available", nullptr}},
                       J{{"float32", nullptr}},
                       J::array({0, 0, 1, 1})};
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
        // Collected again for each edit, because the edit before may have freed or moved values
        // the old pointers named.
        std::vector<J*> nodes;
        collect(root, nodes);
        J* target = nodes[rng() % nodes.size()];
        // The limit on nodes bounds the growth: a tree of 199 can reach at most 397 by one copy.
        // The copy is made in full before the assignment, as the source may lie inside the target
        // or the target inside the source.
        if (rng() % 3 == 0 && nodes.size() < 200) {
            *target = J(*nodes[rng() % nodes.size()]);  // a copy of another part, or of the whole
        } else if (target->is_object() && !target->empty() && rng() % 2 == 0) {
            auto it = target->begin();
            std::advance(it, static_cast<std::ptrdiff_t>(rng() % target->size()));
            target->erase(it);
        } else {
            *target = kinds[rng() % std::size(kinds)];
        }
    }
}

// Runs every reader over the value and each value inside it.
void read_everything(const nlohmann::json& v, int& reads) {
    // Adds 1 for a successful read and 0 for a refusal. A refusal is no failure here, as most
    // values do not fit most readers.
    reads += PhotoSignals::deserialize(v).has_value();
    reads += PhotoQuality::deserialize(v).has_value();
    reads += VisionEvidence<std::vector<FaceEvidence>>::deserialize(v).has_value();
    reads += VisionEvidence<std::vector<Rect>>::deserialize(v).has_value();
    reads += VisionEvidence<std::vector<ClassificationLabel>>::deserialize(v).has_value();
    reads += VisionEvidence<bool>::deserialize(v).has_value();
    reads += VisionEvidence<double>::deserialize(v).has_value();
    reads += FaceEvidence::deserialize(v).has_value();
    reads += Exposure::deserialize(v).has_value();
    reads += FeatureElementType::deserialize(v).has_value();
    reads += base64_bytes::deserialize(v).has_value();
    // The result can succeed and still hold nothing, so both layers are checked before the
    // evidence is used. The distance and the elements are computed for their memory accesses
    // alone, and their results are dropped.
    if (auto e = VisionEvidence<FeaturePrint>::deserialize(v); e && *e) {
        ++reads;
        (void)evidence_feature_distance(**e, **e);
        if ((*e)->value) (void)(*e)->value->elements();
    }
    if (auto fp = FeaturePrint::deserialize(v)) {
        ++reads;
        (void)fp->elements();
        (void)feature_print_distance(*fp, *fp);
    }
    // Goes down into arrays and objects, so parts of a signals value that was refused as a whole
    // still reach the readers made for them.
    if (v.is_structured())
        for (const auto& inner : v) read_everything(inner, reads);
}

// The seeds cover keyed objects and the positional array form. A round passes if it returns at
// all; the counts at the end show that the rounds did real work.
TEST(PhotoMutation, MutatedSignalsTextsReadOrFail) {
    const std::vector<std::string> seeds = {
        photo_fixtures::full_signals_text(),
        R"([1,"rgba8",["p",1,"available",["AAAAAAAAgD8=","float32",2,1]],null,null,null,null,null,)"
        R"(["p",null,{"available":null},[{"identifier":"x","confidence":1}],"e"],null,["p",2,"error",1.5]])",
        R"({"sharpness":0.5,"subjectSharpness":null,"faceQuality":1,"exposure":{"mean":0.5,"darkFraction":0,)"
        R"("brightFraction":0.1},"subjectExposure":[0.2,0.1,0],"likelyBlink":true,"framingReview":false})",
    };
    std::vector<nlohmann::json> parsed_seeds;
    for (const auto& seed : seeds) parsed_seeds.push_back(photo_fixtures::parse(seed));
    // One fixed seed drives both kinds of round. The standard fixes this engine's sequence, so a
    // failing round comes back on the next run.
    std::mt19937_64 rng(0x7a2e11);
    int parsed = 0, reads = 0;
    for (int round = 0; round < kSignalsRounds; ++round) {
        // Halving the round pairs the two ways on one seed: rounds 0 and 1 take the first, 2 and 3
        // the second, 4 and 5 the third, then again from the first.
        const std::string& seed = seeds[static_cast<std::size_t>(round / 2) % seeds.size()];
        if (round % 2) {
            // A fresh copy, so edits do not pile up from round to round.
            nlohmann::json v = parsed_seeds[static_cast<std::size_t>(round / 2) % seeds.size()];
            mutate_tree(v, rng);
            read_everything(v, reads);
            continue;
        }
        std::string text = seed;
        // At most two edits rather than the default four, which leaves more texts that still
        // parse.
        mutate(text, rng, 2);
        auto v = ov_json::parse_value(text);
        if (!v) continue;
        ++parsed;
        read_everything(*v, reads);
    }
    // the mutations must still reach the readers, and some must read
    std::printf("%d of %d mutated texts parsed, %d reads\n", parsed, kSignalsRounds / 2, reads);
    // More than 250 of the 1000 edited texts must parse, and more than 2000 reads must succeed
    // over both ways.
    EXPECT_GT(parsed, kSignalsRounds / 8);
    EXPECT_GT(reads, kSignalsRounds);
}

TEST(PhotoMutation, MutatedBase64IsRefusedUnlessCanonical) {
    std::mt19937_64 rng(0xba5e64);
    int accepted = 0;
    for (int round = 0; round < kBase64Rounds; ++round) {
        // Lengths 0 to 39 include the empty text and all three remainders by three, and so each
        // form of padding.
        std::vector<std::uint8_t> bytes(rng() % 40);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        std::string text = encode_base64(bytes);
        ASSERT_EQ(base64_bytes::decode(text).value(), bytes);
        // An edit may leave the text as it was, for example by writing the same byte again, so an
        // accepted text is not always a changed one.
        mutate(text, rng);
        auto decoded = base64_bytes::decode(text);
        if (!decoded) continue;
        ++accepted;
        // whatever is accepted is the one canonical text of its bytes
        ASSERT_EQ(encode_base64(*decoded), text);
        // The count is rounded down: 10 decoded bytes give an elementCount of 2. The print must
        // still read, and elements() must cope with the two spare bytes.
        auto fp = FeaturePrint::deserialize(nlohmann::json{
            {"bytes", text}, {"elementType", "float32"}, {"elementCount", decoded->size() / 4}, {"revision", 0}});
        ASSERT_TRUE(fp.has_value()) << fp.error();
        (void)fp->elements();
    }
    // Without this, a decoder that refused every edited text would pass.
    EXPECT_GT(accepted, 0);
}

}  // namespace
