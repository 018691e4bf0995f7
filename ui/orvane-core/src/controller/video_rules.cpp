/*
 * Picks the videos worth listing, finds the size of a chosen video, and decides whether the
 * evidence about an original allows its removal after compression. The digest that the compression
 * result holds for its input is lowercased, then compared with the digest reported for the
 * original. A missing or null field reads as empty text throughout.
 */
#include "orvane_core/video_rules.hpp"

#include <QSet>

#include <algorithm>

namespace orvane {

namespace {

QString textAt(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  return value && !value->is_null() ? textForm(value) : QString();
}

bool trueAt(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  const bool* flag = value ? value->get_bool() : nullptr;
  return flag && *flag;
}

}  // namespace

bool hasVideoExtension(const QString& path) {
  const QString last = path.section(u'.', -1).toLower();
  return last == u"mov" || last == u"mp4" || last == u"m4v";
}

// Findings that share a first asset id, or a path when they have no asset ids, count as one video
// and the first seen wins. The stable sort keeps equal sizes in incoming order.
std::vector<Finding> largeVideos(std::span<const Finding> visible) {
  std::vector<Finding> kept;
  QSet<QString> seen;
  for (const Finding& finding : visible) {
    const QString path = finding.path();
    if (path.isEmpty() || !hasVideoExtension(path) || !finding.bytesKnown()) continue;
    const auto assets = finding.assetIds();
    const QString key = assets.empty() ? path : assets.front();
    if (seen.contains(key)) continue;
    seen.insert(key);
    kept.push_back(finding);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Finding& a, const Finding& b) { return a.bytes() > b.bytes(); });
  return kept;
}

// With an asset id and an export, the export's byte count wins over any finding. Otherwise the
// first finding that matches by id, path or asset id decides; with no match the result is the
// export's count, or 0.
std::int64_t inputVideoBytes(const ChosenVideo& chosen, std::span<const Finding> findings) {
  if (chosen.assetId && chosen.exported) return integer(chosen.exported->find("bytes"));
  for (const Finding& finding : findings) {
    if (chosen.findingId && finding.id() == *chosen.findingId) return finding.bytes();
    if (chosen.path && finding.path() == *chosen.path) return finding.bytes();
    if (chosen.assetId) {
      const auto assets = finding.assetIds();
      if (std::find(assets.begin(), assets.end(), *chosen.assetId) != assets.end()) return finding.bytes();
    }
  }
  return chosen.exported ? integer(chosen.exported->find("bytes")) : 0;
}

QString expectedInputDigest(const Map& compressionResult) { return textAt(compressionResult, "inputSha256").toLower(); }

// Upper-case hex fails here, so digests have to be lowercased first, as expectedInputDigest does.
bool isDigestText(const QString& digest) {
  if (digest.size() != 64) return false;
  return std::all_of(digest.begin(), digest.end(),
                     [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

// The format check on the expected digest matters because two missing digests would both read as
// empty text and compare equal.
bool provesOriginal(const Map& answer, const QString& findingId, const QString& expected) {
  return trueAt(answer, "verified") && textAt(answer, "id") == findingId &&
         textAt(answer, "sha256") == expected && isDigestText(expected);
}

bool originalRemovalAllowed(const Map* verifiedOriginal, const std::optional<QString>& findingId,
                            const std::optional<QString>& videoPath, const Map* compressionResult) {
  if (!verifiedOriginal || !findingId || !videoPath || !compressionResult) return false;
  return textAt(*verifiedOriginal, "id") == *findingId && textAt(*verifiedOriginal, "path") == *videoPath &&
         trueAt(*compressionResult, "verified") &&
         textAt(*verifiedOriginal, "sha256") == expectedInputDigest(*compressionResult);
}

}  // namespace orvane
