/*
 * Checks the helpers that turn loosely typed media records into text for the photo comparison.
 * Tables pair an input with the expected text and cover numbers, strings, nulls and absent fields.
 * What comes back for unusable input differs by helper: duration, file name and date give nullopt,
 * the evidence list is empty, the id is the text "null" and the thumbnail is an empty string.
 */
#include "orvane_app/photo_compare/media.hpp"

#include <QDateTime>

#include <gtest/gtest.h>

#include "orvane_core/strings.hpp"

#include "tarnwell/qt_test.hpp"

namespace {

using namespace orvane;
using platform::channel::List;

// The value is rounded first and split afterwards: 59.6 becomes 60 and reads "1:00", 3725 is 1 h 2
// min 5 s. Zero gives none but 0.4 gives "0:00", so the test for a positive number comes before
// the rounding.
TEST(MediaDuration, RoundsToSecondsAndPadsAfterTheFirstField) {
  struct Case {
    Value value;
    std::optional<QString> text;
  } cases[] = {
      {59.6, "1:00"},       {61, "1:01"},          {754, "12:34"},      {3600, "1:00:00"},
      {3725, "1:02:05"},    {0.4, "0:00"},         {0.5, "0:01"},       {Value::int64(86399), "23:59:59"},
      {0, std::nullopt},    {0.0, std::nullopt},   {-5, std::nullopt},  {"61", std::nullopt},
      {true, std::nullopt}, {Value(), std::nullopt}, {1e300, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaDuration(&c.value), c.text) << textForm(&c.value).toStdString();
  // A null pointer is a separate case from a Value that holds null; both give none.
  EXPECT_EQ(mediaDuration(nullptr), std::nullopt);
}

// A stem counts as generated when it has at least 20 characters, all hex digits or dashes, up to
// the first dot. Surrounding white space is trimmed before that.
TEST(ReadableFilename, GeneratedStemsAndBlanksGiveNone) {
  struct Case {
    Value value;
    std::optional<QString> name;
  } cases[] = {
      {"  Holiday clip.mov \n", "Holiday clip.mov"},
      {"IMG_0042.HEIC", "IMG_0042.HEIC"},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301.mov", std::nullopt},  // 36 characters before the dot
      {"0123456789abcdef012.mp4", "0123456789abcdef012.mp4"},      // 19
      {"0123456789abcdef0123", std::nullopt},                      // 20, no extension
      {"0123456789abcdef0123.x.y", std::nullopt},
      {"0123456789abcdefg123.mov", "0123456789abcdefg123.mov"},    // a letter past f
      {".hidden", ".hidden"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {Value(), std::nullopt},
      {42, "42"},
  };
  for (const Case& c : cases) EXPECT_EQ(readableFilename(&c.value), c.name) << textForm(&c.value).toStdString();
  EXPECT_EQ(readableFilename(nullptr), std::nullopt);
}

TEST(MediaDate, OnlyPositiveNumbersGiveADate) {
  OrvaneStrings::use(QStringLiteral("en"));
  const double seconds = 1700000000.4;
  const QDateTime moment = QDateTime::fromMSecsSinceEpoch(1700000000400);
  const Map record{{"creationDate", seconds}};
  EXPECT_EQ(mediaDate(record), OrvaneStrings::date(moment, false));
  EXPECT_EQ(mediaDate(record, true), OrvaneStrings::date(moment, true));
  // Together with the next check this shows that the long form is the short one with something
  // added.
  EXPECT_NE(mediaDate(record), mediaDate(record, true));
  EXPECT_TRUE(mediaDate(record, true)->startsWith(*mediaDate(record)));
  EXPECT_EQ(mediaDate(Map{{"creationDate", Value::int64(1700000000)}}), OrvaneStrings::date(moment, false));
  // Text is not parsed as a number, and 1e20 is positive but too large for a date.
  for (const Value& bad : {Value(-1), Value(0), Value(0.0), Value("1700000000"), Value(), Value(1e20)}) {
    EXPECT_EQ(mediaDate(Map{{"creationDate", bad}}, true), std::nullopt) << textForm(&bad).toStdString();
  }
  EXPECT_EQ(mediaDate(Map{}), std::nullopt);
}

TEST(UnavailableEvidence, LabelsInListOrderEachOnce) {
  // Eight entries give seven labels: the second "faces" is dropped, while the unknown "depthMap"
  // and the number 7 pass through as text.
  const Map record{{"unavailableEvidence", List{"faces", "featurePrint", "faces", "depthMap", "normalized pixels",
                                                "malformed native signals", "saliency", 7}}};
  EXPECT_EQ(unavailableEvidence(record),
            (QStringList{"face and eye evidence", "similarity evidence", "depthMap", "image quality evidence",
                         "native analysis", "subject location", "7"}));
  EXPECT_EQ(unavailableEvidence(Map{{"unavailableEvidence", "faces"}}), QStringList{});
  EXPECT_EQ(unavailableEvidence(Map{}), QStringList{});
  const Map all{{"unavailableEvidence",
                 List{"featurePrint", "faces", "faceQuality", "textRegions", "documentRegions", "classification",
                      "saliency", "isUtility", "aesthetics", "captureTime", "appearance"}}};
  EXPECT_EQ(unavailableEvidence(all),
            (QStringList{"similarity evidence", "face and eye evidence", "face capture quality", "text regions",
                         "document detection", "image labels", "subject location", "utility classification",
                         "aesthetic score", "capture time", "appearance evidence"}));
}

// A null assetId counts as missing, so the id is used. Records with neither key share the same
// "null".
TEST(MediaId, AssetIdElseIdElseNull) {
  struct Case {
    Map record;
    QString id;
  } cases[] = {
      {Map{{"assetId", "A1"}, {"id", "F1"}}, "A1"},
      {Map{{"id", "F1"}}, "F1"},
      {Map{{"assetId", Value()}, {"id", "F1"}}, "F1"},
      {Map{{"assetId", 12}}, "12"},
      {Map{{"localIdentifier", "X"}}, "null"},
      {Map{}, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaId(c.record), c.id);
}

TEST(MediaThumb, PathElseThumbnailElseEmpty) {
  EXPECT_EQ(mediaThumb(Map{{"thumbnailPath", "/t/a.jpg"}, {"thumbnail", "/t/b.jpg"}}), "/t/a.jpg");
  EXPECT_EQ(mediaThumb(Map{{"thumbnail", "/t/b.jpg"}}), "/t/b.jpg");
  EXPECT_EQ(mediaThumb(Map{}), "");
}

}  // namespace
