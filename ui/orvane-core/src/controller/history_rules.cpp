/*
 * Decides how a recorded cleanup session can be restored and words the outcome for the user.
 * Sessions are loosely typed maps, so each rule tolerates missing or wrongly typed fields.
 * nativeCompressionSessions tags its sessions with an engine mark, and usesEngineRestore later
 * reads that mark to choose the route.
 */
#include "orvane_core/history_rules.hpp"

#include "orvane_core/models.hpp"

namespace orvane {

namespace {

bool isText(const Map& map, std::string_view key, const char* expected) {
  const std::string* text = map.find(key) ? map.find(key)->get_string() : nullptr;
  return text && *text == expected;
}

}  // namespace

// "id" wins over "sessionId" when both are present; a session with neither gives an empty string.
QString sessionIdOf(const Map& session) {
  const Value* id = session.find("id");
  if (!id) id = session.find("sessionId");
  return id ? textForm(id) : QString();
}

const Map* findSession(std::span<const Map> history, const QString& id) {
  for (const Map& session : history)
    if (sessionIdOf(session) == id) return &session;
  return nullptr;
}

std::vector<Map> nativeCompressionSessions(const Map& answer) {
  std::vector<Map> out;
  const Value* sessions = answer.find("sessions");
  const auto* list = sessions ? sessions->get_list() : nullptr;
  if (!list) return out;
  for (const Value& element : *list) {
    Map session = jsonMap(&element);
    if (!isText(session, "kind", "compressionOriginal")) continue;
    session.set("engine", "nativeCompression");
    out.push_back(std::move(session));
  }
  return out;
}

// The mark in the history is tested first, then the set of native ids. An id known to neither goes
// to the engine.
bool usesEngineRestore(std::span<const Map> history, const QSet<QString>& nativeSessions, const QString& id) {
  if (const Map* session = findSession(history, id); session && isText(*session, "engine", "nativeCompression"))
    return false;
  return !nativeSessions.contains(id);
}

std::optional<QString> unrestorableReason(const Map* session) {
  if (!session) return std::nullopt;
  const Value* restorable = session->find("restorable");
  const bool* flag = restorable ? restorable->get_bool() : nullptr;
  // Only an explicit false blocks a restore; a missing or non-bool flag gives no reason.
  if (!flag || *flag) return std::nullopt;
  if (isText(*session, "destination", "owningTool") || isText(*session, "kind", "toolCleanup"))
    return QStringLiteral(
        "This cache cleanup was handled by its owning tool. Use that tool to rebuild cached data; these items cannot "
        "be restored from Trash.");
  return QStringLiteral("Review Recently Deleted in Photos to restore these items.");
}

// Missing counts read as 0, and each distinct reason appears once. With 2 restored, 1 skipped and
// the reason " In use " given twice, the text is "2 items restored. 1 skipped. In use".
QString restoreNotice(const Map& result) {
  auto count = [&](std::string_view key) {
    const Value* value = result.find(key);
    return value && !value->is_null() ? textForm(value) : QStringLiteral("0");
  };
  QString notice = count("restored") + QLatin1String(" items restored. ") + count("skipped") + QLatin1String(" skipped.");
  QStringList reasons;
  auto add = [&](const Value& value) {
    const std::string* text = value.get_string();
    if (!text) return;
    const QString trimmed = QString::fromStdString(*text).trimmed();
    if (!trimmed.isEmpty() && !reasons.contains(trimmed)) reasons.append(trimmed);
  };
  if (const Value* items = result.find("items"); items && items->get_list())
    for (const Value& item : *items->get_list())
      if (const Value* reason = item.find("reason")) add(*reason);
  if (const Value* skipped = result.find("skippedReasons"); skipped && skipped->get_list())
    for (const Value& reason : *skipped->get_list()) add(reason);
  if (!reasons.isEmpty()) notice += u' ' + reasons.join(u' ');
  return notice;
}

}  // namespace orvane
