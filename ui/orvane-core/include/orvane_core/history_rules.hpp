#pragma once
// Readings of history sessions and restore answers: which back end restores
// a session, why one cannot be restored, and the notice after a restore.

#include <QSet>
#include <QString>

#include <optional>
#include <span>
#include <vector>

#include "platform/channel/value.hpp"

namespace orvane {

using platform::channel::Map;
using platform::channel::Value;

// "id", else "sessionId", as text.
QString sessionIdOf(const Map& session);
// The first session whose id text is `id`.
const Map* findSession(std::span<const Map> history, const QString& id);
// The native answer's sessions of kind "compressionOriginal", each tagged
// with "engine" = "nativeCompression".
std::vector<Map> nativeCompressionSessions(const Map& answer);
bool usesEngineRestore(std::span<const Map> history, const QSet<QString>& nativeSessions, const QString& id);
// Why a session cannot come back from the Trash; none when it can.
std::optional<QString> unrestorableReason(const Map* session);
// "{restored} items restored. {skipped} skipped." and the distinct trimmed reasons.
QString restoreNotice(const Map& result);

}  // namespace orvane
