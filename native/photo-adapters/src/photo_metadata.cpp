/*
 * Turns photo metadata into JSON text for the adapter, which sends it to the sink and also builds
 * modification signatures from the resource list. The metadata object embeds the resource array as
 * ready-made text, and an encoding error in that array is returned before the outer object is
 * started.
 */
#include "ov_apple/photo_metadata.hpp"

namespace ov_apple {
// Two items a and b give ["a","b"], and an empty list gives [].
std::string json_string_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += json_string(items[i]);
    }
    return out + "]";
}

// This text also goes into the modification signature, so renaming or reordering keys changes the
// signature of each photo that has resources.
std::expected<std::string, EncodingError> OVPhotoEncoding::json(const OVPhotoResource& r) {
    OVJsonObject o;
    o.integer("index", r.index);
    o.integer("type", r.type);
    o.text("uniformTypeIdentifier", r.uniformTypeIdentifier);
    o.text("originalFilename", r.originalFilename);
    return std::move(o).close();
}

std::expected<std::string, EncodingError> OVPhotoEncoding::json(const std::vector<OVPhotoResource>& resources) {
    return array_of(resources, [](const OVPhotoResource& r) { return json(r); });
}

std::expected<std::string, EncodingError> OVPhotoEncoding::json(const OVPhotoMetadata& m) {
    auto resources = json(m.resources);
    if (!resources) return resources;
    OVJsonObject o;
    o.raw("albumIdentifiers", json_string_list(m.albumIdentifiers));
    o.text("assetIdentifier", m.assetIdentifier);
    // Optional fields are left out when unset instead of being written as null, so a reader must
    // accept a missing key.
    if (m.burstIdentifier) o.text("burstIdentifier", *m.burstIdentifier);
    if (m.creationTime) o.real64("creationTime", *m.creationTime);
    o.boolean("edited", m.edited);
    o.boolean("favorite", m.favorite);
    o.boolean("livePhoto", m.livePhoto);
    o.text("localAvailability", m.localAvailability);
    o.integer("mediaType", m.mediaType);
    o.text("modificationSignature", m.modificationSignature);
    if (m.modificationTime) o.real64("modificationTime", *m.modificationTime);
    if (m.originalBytes) o.integer("originalBytes", *m.originalBytes);
    o.integer("pixelHeight", m.pixelHeight);
    o.integer("pixelWidth", m.pixelWidth);
    o.integer("preprocessingVersion", m.preprocessingVersion);
    o.raw("resources", *std::move(resources));
    o.boolean("screenshot", m.screenshot);
    o.boolean("shared", m.shared);
    o.text("thumbnailAvailability", m.thumbnailAvailability);
    if (m.unavailableReason) o.text("unavailableReason", *m.unavailableReason);
    o.integer("visionRevision", m.visionRevision);
    return std::move(o).close();
}

}  // namespace ov_apple
