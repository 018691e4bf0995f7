#pragma once
// The videos page's readings of findings and the proofs that a compression
// original is unchanged. Pure functions.

#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/models.hpp"

namespace orvane {

// The last piece of the path after ".", lower-cased, is mov, mp4 or m4v.
bool hasVideoExtension(const QString& path);
// Known-size videos, the first finding of each asset (else path) in the
// given order, then largest first.
std::vector<Finding> largeVideos(std::span<const Finding> visible);

struct ChosenVideo {
  std::optional<QString> path;
  std::optional<QString> assetId;
  std::optional<QString> findingId;
  const Map* exported = nullptr;  // the export answer, when there is one
};
std::int64_t inputVideoBytes(const ChosenVideo& chosen, std::span<const Finding> findings);

// The compression result's "inputSha256" in lower case.
QString expectedInputDigest(const Map& compressionResult);
// 64 lower-case hexadecimal digits.
bool isDigestText(const QString& digest);
// The native answer proves the original: verified, the same id, and a digest
// equal to the expected one, which is itself a lower-case SHA-256 text.
bool provesOriginal(const Map& answer, const QString& findingId, const QString& expected);
// The removal of the chosen video's original is backed by its verification.
bool originalRemovalAllowed(const Map* verifiedOriginal, const std::optional<QString>& findingId,
                            const std::optional<QString>& videoPath, const Map* compressionResult);

}  // namespace orvane
