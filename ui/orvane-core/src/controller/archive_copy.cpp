/*
 * Prepares a second copy of archived originals: it selects the jobs that are ready, gives each
 * copied item a plain file name, writes the manifest and works out which assets have a complete
 * bundle. The functions depend only on the maps passed in and keep no state between calls. Names
 * and bundle checks read the nested "metadata" map, which reads as empty when it is not a map.
 */
#include "orvane_core/archive_copy.hpp"

#include <QHash>

#include <nlohmann/json.hpp>

#include "orvane_core/models.hpp"
#include "platform/channel/value_json.hpp"

namespace orvane {

namespace {

Map metadataOf(const Map& item) { return jsonMap(item.find("metadata")); }

// Null both for an absent key and for a value that is not text. The pointer refers into the map,
// so it must not outlive it.
const std::string* stringAt(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  return value ? value->get_string() : nullptr;
}

}  // namespace

QString archiveCopyName(std::size_t index, const Map& item) {
  const Map metadata = metadataOf(item);
  const Value* original = metadata.find("originalFilename");
  QString name = original && !original->is_null() ? textForm(original) : textForm(item.find("id")) + QLatin1String(".media");
  QString out = QString::number(index) + u'-' + name;
  // Index 3 with "IMG/1 é.mov" becomes "3-IMG_1 _.mov". No path separator survives, so the result
  // is a single path component, and the index keeps equal file names apart.
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    const bool kept = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                      u == u'.' || u == u'_' || u == u' ' || u == u'-';
    if (!kept) c = u'_';
  }
  return out;
}

std::string secondCopyManifest(std::span<const Map> resources) {
  nlohmann::ordered_json manifest;
  manifest["version"] = 1;
  manifest["complete"] = true;
  auto list = nlohmann::ordered_json::array();
  for (const Map& resource : resources) {
    // Dumping and parsing again turns the converter's JSON into the ordered kind the list holds. A
    // resource that cannot be converted leaves an empty object, so positions still match.
    auto json = platform::channel::to_json(Value(resource));
    // Items come from the host's manifests, whose keys are text.
    list.push_back(json ? nlohmann::ordered_json::parse(json->dump()) : nlohmann::ordered_json::object());
  }
  manifest["resources"] = std::move(list);
  return manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Map> readyOriginals(std::span<const Map> jobs) {
  std::vector<Map> out;
  for (const Map& job : jobs) {
    const std::string* state = stringAt(job, "state");
    const std::string* kind = stringAt(job, "kind");
    // A job without a kind counts as an original.
    if (state && *state == "ready" && !(kind && *kind == "replacement")) out.push_back(job);
  }
  return out;
}

QSet<QString> wholeBundleAssets(std::span<const Map> items) {
  // Distinct resource indexes per bundle; an absent index is one value of its own.
  QHash<QString, QSet<QString>> indexes;
  for (const Map& item : items) {
    const Map metadata = metadataOf(item);
    const Value* bundle = metadata.find("bundleId");
    if (!bundle || bundle->is_null()) continue;
    const Value* index = metadata.find("resourceIndex");
    // The "#" keeps an index whose text is "absent" apart from the marker for no index.
    indexes[textForm(bundle)].insert(index ? u'#' + textForm(index) : QStringLiteral("absent"));
  }
  QSet<QString> out;
  for (const Map& item : items) {
    const Map metadata = metadataOf(item);
    const Value* bundle = metadata.find("bundleId");
    if (!bundle || bundle->is_null()) continue;
    const std::int64_t expected = integer(metadata.find("resourceCount"));
    // Indexes 0 and 0 with a count of 2 are one distinct index, so not whole; 0 and 1 are. A
    // missing count reads as 0 and never qualifies.
    if (expected < 1 || indexes[textForm(bundle)].size() != static_cast<qsizetype>(expected)) continue;
    const Value* asset = metadata.find("assetId");
    if (asset && !asset->is_null()) out.insert(textForm(asset));
  }
  return out;
}

}  // namespace orvane
