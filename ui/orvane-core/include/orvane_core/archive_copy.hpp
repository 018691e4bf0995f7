#pragma once
// The verified second copy of archived originals: the copies' file names and
// the manifest that marks a copy complete; and the phone side's reading of
// which assets are archived whole.

#include <QSet>
#include <QString>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/channel/value.hpp"

namespace orvane {

using platform::channel::Map;
using platform::channel::Value;

// "<index>-<name>", every character but a-z, A-Z, 0-9, ".", "_", " " and "-"
// replaced by "_"; the name is the metadata's "originalFilename", else the
// item's id followed by ".media".
QString archiveCopyName(std::size_t index, const Map& item);
// {"version":1,"complete":true,"resources":[...]} compact, UTF-8.
std::string secondCopyManifest(std::span<const Map> resources);
// Of the computer's jobs, the ready ones that are not replacements.
std::vector<Map> readyOriginals(std::span<const Map> jobs);
// Asset ids whose every resource of their bundle is among `items`.
QSet<QString> wholeBundleAssets(std::span<const Map> items);

}  // namespace orvane
