/*
 * Shows the cleanup sessions and the activity log as two stacks of cards under a heading with a
 * refresh button. ActivityPage::sync() is the way in for data: it stores the controller and shell,
 * grows each stack of cards to the number of records, and passes every record to the card at the
 * same index. Each card keeps a key of what its texts depend on and formats them again only when
 * that key changes. Clicks go the other way, through the stored pointers, so they do nothing until
 * those are set.
 */
#include "orvane_app/activity_page.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "orvane_app/blocks.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/column_layout.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {
namespace {

constexpr QRgb kGreen = 0xFF17856C;
constexpr QRgb kAmber = 0xFFAE7929;
// A control character that ordinary text does not contain, so joined fields stay apart: "ab" and
// "c" give another key than "a" and "bc".
constexpr QChar kSeparator = QChar(0x1f);

const Value* present(const Map& map, const char* key) {
  const Value* value = map.find(key);
  return value && !value->is_null() ? value : nullptr;
}

// Native sessions carry an ISO-8601 text; the engine's carry seconds since 1970.
QString sessionTitle(const Map& session) {
  // The first of these keys with a non-null value decides the title, whatever its type. A number
  // loses its fraction, so 86400.9 is read as 86400 seconds, one day after the start of 1970. A
  // value that is neither text nor number is shown in its text form, and a session with none of
  // the keys gets the general title.
  for (const char* key : {"date", "created", "createdAt"}) {
    const Value* value = present(session, key);
    if (!value) continue;
    if (value->get_string()) return OrvaneStrings::dateText(QString::fromStdString(*value->get_string()));
    if (const std::optional<double> seconds = value->get_number())
      return OrvaneStrings::date(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*seconds)));
    return OrvaneStrings::dateText(textForm(value));
  }
  return orvane::tr(QStringLiteral("Cleanup session"));
}

// A missing "items" field, or one that is not a list, counts as 0.
std::int64_t itemCount(const Map& session) {
  const Value* items = session.find("items");
  if (!items) return 0;
  if (const auto* list = items->get_list()) return static_cast<std::int64_t>(list->size());
  return 0;
}

QString fieldText(const Map& map, const char* key) {
  const Value* value = present(map, key);
  return value ? textForm(value) : QString();
}

// What decides a card's texts, so an unchanged session is not formatted again.
QString sessionKey(const Map& session) {
  // Every field that sessionView() reads must be listed here, or a card would keep its old texts
  // after that field changed. The items enter only as a count, since that is all the texts show.
  // The separator is added even for an absent field, so a value cannot pass for its neighbour's.
  QString key = OrvaneStrings::current();
  for (const char* name : {"id", "sessionId", "date", "created", "createdAt", "destination", "kind", "status",
                           "restorable"}) {
    key += kSeparator;
    if (const Value* value = session.find(name)) key += textForm(value);
  }
  key += kSeparator + QString::number(itemCount(session));
  return key;
}

}  // namespace

SessionView sessionView(const Map& session) {
  SessionView view;
  const Value* id = present(session, "id");
  // "sessionId" is used only when "id" is missing or null.
  view.id = textForm(id ? id : session.find("sessionId"));
  view.title = sessionTitle(session);
  const QString n = QString::number(itemCount(session));
  const bool completed = fieldText(session, "status") == u"completed";
  // The order matters: a session that counts as tool cleanup stays one even if its "restorable" is
  // false. Either field is enough to make it so. When neither this test nor the next holds,
  // view.kind keeps the default from SessionView.
  if (fieldText(session, "destination") == u"owningTool" || fieldText(session, "kind") == u"toolCleanup") {
    view.kind = SessionView::Kind::tool;
    const QString state = orvane::tr(completed ? QStringLiteral("completed by owning tool") : QStringLiteral("needs review"));
    view.subtitle = orvane::tr(n + QStringLiteral(" recorded tool cleanup · ") + state);
    view.action = orvane::tr(QStringLiteral("Tool guidance"));
  } else if (isFalse(session.find("restorable"))) {
    view.kind = SessionView::Kind::photos;
    const QString state = orvane::tr(completed ? QStringLiteral("Recently Deleted") : QStringLiteral("removal unverified"));
    view.subtitle = orvane::tr(n + QStringLiteral(" recorded photos · ") + state);
    view.action = orvane::tr(QStringLiteral("Open Photos guide"));
  } else {
    view.subtitle = orvane::tr(n + QStringLiteral(" recorded items"));
    view.action = orvane::tr(QStringLiteral("Restore"));
  }
  return view;
}

// ---- session card ----------------------------------------------------------------

class ActivityPage::SessionCard : public QWidget {
 public:
  explicit SessionCard(ActivityPage* page) : QWidget(page), page_(page) {
    setObjectName(QStringLiteral("session-card"));
    auto* outer = new QVBoxLayout(this);
    // The gap below a card belongs to the card, as the page's stacks have no spacing of their own.
    // A hidden card therefore leaves no gap behind.
    outer->setContentsMargins(0, 0, 0, 12);
    platform::ui::Card* card = makeCard(this, false, 18);
    auto* row = new QHBoxLayout();
    row->setSpacing(14);
    row->addWidget(glyphLabel(Glyph::restore, 24, QColor(theme::kBrandBlue), card), 0, Qt::AlignVCenter);
    content_ = new QBoxLayout(QBoxLayout::LeftToRight);
    content_->setSpacing(14);
    row->addLayout(content_, 1);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = textLabel(14, 600, QColor(theme::kInk), true, card);
    title_->setObjectName(QStringLiteral("session-title"));
    subtitle_ = textLabel(12, 400, QColor(theme::kGrey), true, card);
    subtitle_->setObjectName(QStringLiteral("session-subtitle"));
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    content_->addLayout(texts, 1);
    button_ = themedButton(ButtonKind::outlined, card);
    button_->setObjectName(QStringLiteral("session-action"));
    content_->addWidget(button_, 0, Qt::AlignVCenter);
    card->body()->addLayout(row);
    outer->addWidget(card);
    QObject::connect(button_, &QPushButton::clicked, this, [this] { pressed(); });
  }

  void sync(const Map& session, bool busy, bool wide) {
    // A narrow window has no room for the action beside the texts: it goes under them.
    content_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // Stacked under the texts, the button would stretch over the full width without a horizontal
    // alignment.
    content_->setAlignment(button_, wide ? Qt::AlignVCenter : Qt::AlignLeft);
    QString key = sessionKey(session);
    // view_ is replaced only here, and pressed() takes the id and kind from it. The ids are part
    // of the key for that reason too: a card that moves on to another session with the same texts
    // must still act on the new one.
    if (key != key_) {
      key_ = std::move(key);
      view_ = sessionView(session);
      setText(title_, view_.title);
      setText(subtitle_, view_.subtitle);
      setButton(button_, view_.action);
      setAccessibleName(view_.title + QStringLiteral(", ") + view_.subtitle);
    }
    // Stays outside the key check, because busy is not part of the key and changes while the texts
    // do not.
    button_->setEnabled(!busy);
  }

 private:
  void pressed() {
    OrvaneController* c = page_->controller_;
    OrvaneShell* shell = page_->shell_;
    // The button's enabled state dates from the last sync, so busy is asked again at the moment of
    // the click. The pointers are read from the page each time and not kept in the card.
    if (!c || !shell || c->busy()) return;
    if (view_.kind == SessionView::Kind::photos)
      platform::ui::detach(permanentGuide(*shell, true));
    else
      platform::ui::detach(c->restore(view_.id));
  }

  ActivityPage* page_;
  QBoxLayout* content_;
  QLabel* title_;
  QLabel* subtitle_;
  QPushButton* button_;
  QString key_;
  SessionView view_;
};

// ---- log entry card ------------------------------------------------------------------

class ActivityPage::EntryCard : public QWidget {
 public:
  explicit EntryCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("activity-entry"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 10);
    platform::ui::Card* card = makeCard(this, false, 16);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    icon_ = textLabel(20, 400, QColor(kGreen), false, card);
    icon_->setFont(glyphFont(20));
    icon_->setObjectName(QStringLiteral("entry-icon"));
    row->addWidget(icon_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = textLabel(14, 600, QColor(theme::kInk), true, card);
    title_->setObjectName(QStringLiteral("entry-title"));
    detail_ = textLabel(12, 400, QColor(theme::kGrey), true, card);
    detail_->setObjectName(QStringLiteral("entry-detail"));
    date_ = textLabel(11, 400, QColor(theme::kGrey), false, card);
    date_->setObjectName(QStringLiteral("entry-date"));
    texts->addWidget(title_);
    texts->addWidget(detail_);
    texts->addWidget(date_);
    row->addLayout(texts, 1);
    card->body()->addLayout(row);
    outer->addWidget(card);
  }

  void sync(const ActivityEntry& entry) {
    // The key holds the untranslated texts with OrvaneStrings::current() in front, so a change in
    // either formats the entry again. The success flag is included because it decides the icon and
    // its colour.
    QString key = OrvaneStrings::current() + kSeparator + entry.title + kSeparator + entry.detail + kSeparator +
                  QString::number(entry.date.toMSecsSinceEpoch()) + (entry.success ? u'1' : u'0');
    if (key == key_) return;
    key_ = std::move(key);
    setText(icon_, glyphText(entry.success ? Glyph::checkCircle : Glyph::info));
    QPalette palette = icon_->palette();
    palette.setColor(QPalette::WindowText, QColor(entry.success ? kGreen : kAmber));
    icon_->setPalette(palette);
    // Keeps the outcome readable from outside as a property, next to the glyph and colour that
    // show it.
    icon_->setProperty("success", entry.success);
    setText(title_, orvane::tr(entry.title));
    setText(detail_, orvane::tr(entry.detail));
    detail_->setVisible(!entry.detail.isEmpty());
    setText(date_, OrvaneStrings::date(entry.date, true));
    setAccessibleName(title_->text() + QStringLiteral(", ") + detail_->text() + QStringLiteral(", ") + date_->text());
  }

 private:
  QLabel* icon_;
  QLabel* title_;
  QLabel* detail_;
  QLabel* date_;
  QString key_;
};

// ---- page ---------------------------------------------------------------------------

ActivityPage::ActivityPage(QWidget* parent) : ShellPage(parent) {
  setObjectName(QStringLiteral("activity"));
  auto* column = new platform::ui::ColumnLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  heading_ = new Heading(this);
  heading_->setObjectName(QStringLiteral("activity-heading"));
  refresh_ = themedButton(ButtonKind::outlined);
  refresh_->setObjectName(QStringLiteral("refresh-history"));
  heading_->setAction(refresh_);
  column->addWidget(heading_);
  sessionsTitle_ = textLabel(18, 600, QColor(theme::kInk), true, this);
  sessionsTitle_->setObjectName(QStringLiteral("sessions-title"));
  sessionsTitle_->setContentsMargins(0, 0, 0, 12);
  column->addWidget(sessionsTitle_);
  sessions_ = new QVBoxLayout();
  sessions_->setSpacing(0);
  column->addLayout(sessions_);
  empty_ = new EmptyState(Glyph::history, this);
  empty_->setObjectName(QStringLiteral("activity-empty"));
  column->addWidget(empty_);
  entries_ = new QVBoxLayout();
  entries_->setSpacing(0);
  column->addLayout(entries_);
  column->addStretch(1);
  QObject::connect(refresh_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->loadHistory());
  });
}

QWidget* ActivityPage::sessionCard(int index) const {
  // The limit is the number of cards in use and not the size of the vector, which may also hold
  // hidden spare cards.
  return index >= 0 && index < sessionsShown_ ? sessionCards_[static_cast<std::size_t>(index)] : nullptr;
}

QWidget* ActivityPage::entryCard(int index) const {
  return index >= 0 && index < entriesShown_ ? entryCards_[static_cast<std::size_t>(index)] : nullptr;
}

void ActivityPage::sync(OrvaneController& c, OrvaneShell& shell) {
  // Both are borrowed, not owned: they must outlive any click on this page, since the refresh
  // button and the session cards use them between syncs.
  controller_ = &c;
  shell_ = &shell;
  heading_->set(QStringLiteral("Every change has a story"), QStringLiteral("Your activity, kept locally."),
                QStringLiteral("Review scans, transfers and cleanup sessions. Restore files while they remain in Trash."));
  setButton(refresh_, orvane::tr(QStringLiteral("Refresh history")), Glyph::refresh);

  const bool busy = c.busy();
  const int sessions = static_cast<int>(c.history.size());
  setText(sessionsTitle_, orvane::tr(QStringLiteral("Cleanup sessions")));
  sessionsTitle_->setVisible(sessions > 0);
  // Cards are only ever added and then reused by index. After five sessions shrink to three, five
  // cards remain, the last two hidden, and sessionCard(3) returns null. A card is therefore not
  // tied to one session: when a new record comes first, the cards after it all take on other
  // content.
  while (static_cast<int>(sessionCards_.size()) < sessions) {
    auto* card = new SessionCard(this);
    sessions_->addWidget(card);
    sessionCards_.push_back(card);
  }
  for (int i = 0; i < static_cast<int>(sessionCards_.size()); ++i) {
    SessionCard* card = sessionCards_[static_cast<std::size_t>(i)];
    if (i < sessions) card->sync(c.history[static_cast<std::size_t>(i)], busy, shell.wide());
    // Acts only when the present state is the wrong one. isHidden() tells whether the card itself
    // is hidden, while isVisible() would also be false whenever the page is not on screen. A card
    // just created counts as hidden, so this is also what first shows it.
    if (card->isHidden() == (i < sessions)) card->setVisible(i < sessions);
  }
  sessionsShown_ = sessions;

  empty_->set(QStringLiteral("A clean slate."),
              QStringLiteral("Your scans and approved changes will appear here. Activity stays on this device."));
  // The activity log alone decides this; cleanup sessions do not count.
  empty_->setVisible(c.activity.empty());
  const int entries = static_cast<int>(c.activity.size());
  while (static_cast<int>(entryCards_.size()) < entries) {
    auto* card = new EntryCard(this);
    entries_->addWidget(card);
    entryCards_.push_back(card);
  }
  // Same scheme as for the sessions above: spare cards are hidden and keep their last content and
  // key, so one that returns with the same entry needs no formatting.
  for (int i = 0; i < static_cast<int>(entryCards_.size()); ++i) {
    EntryCard* card = entryCards_[static_cast<std::size_t>(i)];
    if (i < entries) card->sync(c.activity[static_cast<std::size_t>(i)]);
    if (card->isHidden() == (i < entries)) card->setVisible(i < entries);
  }
  entriesShown_ = entries;
}

}  // namespace orvane
