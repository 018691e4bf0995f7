/*
 * Tests when two lists of resource digests count as the same photo resources. The match compares
 * the lists as multisets of signatures: order is ignored, repeats count, and a list that is empty
 * or holds an unusable record does not match. The first test checks the verdict in both
 * directions; the second looks at the sorted signatures behind it, which point into the caller's
 * records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov_core/photo_exact.hpp"

namespace ov_core::photo {
namespace {

// Both are 64 hex characters. The second ends in a capital F, so the cases that match with it also
// show that upper-case hex is accepted.
const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(63, '0') + "F";

// Builds a record that passes the usability checks; the cases then spoil one field. The algorithm
// is the last parameter but the second field, so the order of the initialiser matters.
ResourceDigest usable(std::string kind = "original", std::string digest = kDigestA, std::uint64_t bytes = 10,
                      std::string algorithm = "sha256") {
    return {std::move(kind), std::move(algorithm), std::move(digest), bytes, true, true};
}

// Works on its own copy, so original and live stay intact between cases. The plain function
// pointer accepts only lambdas that capture nothing.
ResourceDigest with(ResourceDigest r, void (*change)(ResourceDigest&)) {
    change(r);
    return r;
}

TEST(ExactPhotoResourceMatch, ComparesUsableSignatureMultisets) {
    const ResourceDigest original = usable();
    const ResourceDigest live = usable("pairedVideo", kDigestB, 99, "blake3-v1");
    using List = std::vector<ResourceDigest>;
    // In the cases with an unusable record, the other list holds the same record unspoiled, so a
    // match would mean that the spoiled field was ignored. Digests are compared as text: 64
    // capital A characters match themselves but not the lower-case form of the same value.
    struct Case {
        const char* name;
        List first;
        List second;
        bool matches;
    } cases[] = {
        {"both empty", {}, {}, false},
        {"empty against usable", {}, {original}, false},
        {"same records", {original, live}, {original, live}, true},
        {"other order", {original, live}, {live, original}, true},
        {"fully hashed absent",
         {original, with(live, [](ResourceDigest& r) { r.fully_hashed.reset(); })},
         {original, live},
         false},
        {"fully hashed false",
         {original, with(live, [](ResourceDigest& r) { r.fully_hashed = false; })},
         {original, live},
         false},
        {"not local", {with(original, [](ResourceDigest& r) { r.local = false; })}, {original}, false},
        {"empty kind", {with(original, [](ResourceDigest& r) { r.kind.clear(); })}, {original}, false},
        {"algorithm in capitals",
         {with(original, [](ResourceDigest& r) { r.algorithm = "SHA256"; })},
         {original},
         false},
        {"digest of 63", {with(original, [](ResourceDigest& r) { r.digest.pop_back(); })}, {original}, false},
        {"digest of 65", {with(original, [](ResourceDigest& r) { r.digest.push_back('a'); })}, {original}, false},
        {"digest outside hex", {with(original, [](ResourceDigest& r) { r.digest[5] = 'g'; })}, {original}, false},
        {"upper against lower case", {usable("original", std::string(64, 'A'))}, {original}, false},
        {"upper case on both sides",
         {usable("original", std::string(64, 'A'))},
         {usable("original", std::string(64, 'A'))},
         true},
        {"sha256 against blake3-v1", {original}, {usable("original", kDigestA, 10, "blake3-v1")}, false},
        {"record twice against once", {original, original}, {original}, false},
        {"twice against twice", {original, live, original}, {original, original, live}, true},
        {"byte count differs", {original, live}, {usable("original", kDigestA, 11), live}, false},
    };
    for (const Case& c : cases) {
        // The result is cast explicitly to bool, and the second line swaps the lists because the
        // verdict must be symmetric.
        EXPECT_EQ(static_cast<bool>(exact_photo_resource_match(c.first, c.second)), c.matches) << c.name;
        EXPECT_EQ(static_cast<bool>(exact_photo_resource_match(c.second, c.first)), c.matches) << c.name;
    }
}

// Sorting puts the four records in the order a, ab, b with 1 byte, b with 2 bytes. The two b
// records differ only in byte count, so that field has to take part in the ordering; otherwise
// equal multisets could line up differently.
TEST(ExactPhotoResourceMatch, SignaturesAreSortedViewsOfTheRecords) {
    const std::vector<ResourceDigest> list{usable("b", kDigestA, 2), usable("a", kDigestB, 5), usable("b", kDigestA, 1),
                                           usable("ab", kDigestA, 1)};
    const auto sigs = exact_photo_resource_match::signatures(list);
    ASSERT_TRUE(sigs.has_value());
    ASSERT_EQ(sigs->size(), 4u);
    EXPECT_EQ((*sigs)[0].kind, "a");
    EXPECT_EQ((*sigs)[1].kind, "ab");  // a proper prefix first
    EXPECT_EQ((*sigs)[2].byte_count, 1u);
    EXPECT_EQ((*sigs)[3].byte_count, 2u);
    // The signature refers to the digest held by list[1], so the records must outlive the
    // signatures and must not be changed meanwhile.
    EXPECT_EQ((*sigs)[0].digest.data(), list[1].digest.data());  // no copy
    EXPECT_FALSE(exact_photo_resource_match::signatures({}).has_value());
}

}  // namespace
}  // namespace ov_core::photo
