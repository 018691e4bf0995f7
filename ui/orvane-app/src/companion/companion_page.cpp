/*
 * Builds the desktop page for pairing with a phone and the browser for received originals, and
 * keeps both in step with a controller. The constructors lay out widgets without data; sync() then
 * copies controller state into them and stores the pointers that the button handlers test before
 * they act. Archived items pass through archiveRows(), which groups them into bundles, then
 * through rowKey() and rowTexts(), which limit how much is formatted again. The pairing payload is
 * shown as a QR image and can be copied as text, which is taken off the clipboard after a set
 * time, when the payload goes, or with the page.
 */
#include "orvane_app/companion_page.hpp"

#include <QBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QToolButton>

#include <qrencode.h>

#include "archive_list.hpp"
#include "orvane_app/activity_page.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/services.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Material Icons code points the shared glyph list does not carry.
constexpr Glyph kPhone = static_cast<Glyph>(0xe325);
constexpr Glyph kArrows = static_cast<Glyph>(0xe915);
constexpr Glyph kQr = static_cast<Glyph>(0xef6b);
constexpr Glyph kCopy = static_cast<Glyph>(0xe14d);
constexpr Glyph kBackup = static_cast<Glyph>(0xe864);
constexpr int kQrSide = 220;
// Blank border on each side of the code, counted in modules; scanners need it to find the symbol.
constexpr int kQuietModules = 4;
constexpr auto kClipboardLifetime = 60s;

// Falls back to a shared empty map when metadata is missing or not a map, so callers can look up
// keys without a test. Otherwise the reference points into the item and must not outlive it.
const Map& metadataOf(const Map& item) {
  static const Map none;
  const Value* metadata = item.find("metadata");
  const Map* map = metadata ? metadata->get_map() : nullptr;
  return map ? *map : none;
}

// Treats a key that holds null like a missing key. With plain find(), a null bundleId would count
// as a bundle.
const Value* present(const Map& map, const char* key) {
  const Value* value = map.find(key);
  return value && !value->is_null() ? value : nullptr;
}

}  // namespace

// ---- archive rows ------------------------------------------------------------------

std::vector<ArchiveRow> archiveRows(std::span<const Map> archives) {
  // One pass groups items in order of first appearance, a second judges completeness. The vectors
  // rows, expected and indexes grow together, so one position addresses the same bundle in all
  // three.
  std::vector<ArchiveRow> rows;
  QHash<QString, std::size_t> byKey;
  std::vector<std::int64_t> expected;
  std::vector<QSet<QString>> indexes;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const Map& metadata = metadataOf(archives[i]);
    const Value* bundle = present(metadata, "bundleId");
    // Items without a bundle are rows of their own, keyed apart from bundle ids.
    const QString key = bundle ? u'b' + textForm(bundle) : u'i' + textForm(archives[i].find("id"));
    auto found = byKey.find(key);
    std::size_t at = 0;
    if (found == byKey.end()) {
      at = rows.size();
      byKey.insert(key, at);
      // The prefix letter served the lookup alone; the row gets the bare id.
      rows.push_back(ArchiveRow{key.mid(1), {}, true, 0});
      // The expected count comes from the first item of a bundle; counts on later members are not
      // read.
      expected.push_back(integer(metadata.find("resourceCount")));
      indexes.emplace_back();
    } else if (!bundle) {
      continue;  // a repeated id without a bundle: its first item is the row
    } else {
      at = *found;
    }
    ArchiveRow& row = rows[at];
    row.members.push_back(i);
    const Value* bytes = archives[i].find("bytes");
    // Prefers "bytes" and falls back to "size" when that key is missing. Members that repeat a
    // resource index still add to the total.
    row.size += integer(bytes ? bytes : archives[i].find("size"));
    const Value* index = metadata.find("resourceIndex");
    // A set, so an index received twice counts once. The # keeps real indexes apart from the word
    // for items without one, and several such items count as one.
    indexes[at].insert(index ? u'#' + textForm(index) : QStringLiteral("absent"));
  }
  // With 3 expected, indexes 0, 1, 1 make a set of two and the row is incomplete; a further 2
  // completes it. An expected count of 0 or 1 passes at once.
  for (std::size_t r = 0; r < rows.size(); ++r)
    rows[r].complete = expected[r] <= 1 || indexes[r].size() == expected[r];
  return rows;
}

// ---- QR code -------------------------------------------------------------------------

QImage qrImage(const QString& text, int side) {
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets the library pick the smallest symbol that fits, and level L keeps it small at
  // the price of less error correction.
  QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_L);
  // A failed encoding, such as text too long for a QR code, becomes a null image, which
  // paintEvent() tests before drawing.
  if (!code) return {};
  const int modules = code->width + 2 * kQuietModules;
  // Whole pixels per module keep the edges sharp; the code is centred.
  const int scale = std::max(1, side / modules);
  // For side 220 and a code 33 modules wide: 41 modules with the border, scale 5, 205 pixels used,
  // so the offset is 7 + 20 = 27 and the dark area spans 27 to 192.
  const int offset = (side - scale * modules) / 2 + scale * kQuietModules;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  // The library stores one byte per module, row by row. Its lowest bit says whether the module is
  // dark; the other bits are masked off.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1) p.drawRect(offset + x * scale, offset + y * scale, scale, scale);
  // Painting ends before the image is handed to the caller. The code belongs to the library and
  // needs its own free function.
  p.end();
  QRcode_free(code);
  return image;
}

// Shows the pairing code on a white rounded plate. set() replaces text and image together and
// returns early for equal text, so repeated syncs with one payload do not encode it again.
class CompanionPage::QrCode : public QWidget {
 public:
  explicit QrCode(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pairing-qr"));
    // The extra 24 pixels leave a 12-pixel rim on each side, which matches the position where
    // paintEvent() draws the image.
    setFixedSize(kQrSide + 24, kQrSide + 24);
  }
  void set(const QString& text) {
    if (text == text_) return;
    text_ = text;
    image_ = qrImage(text, kQrSide);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(rect()), 20, 20);
    if (!image_.isNull()) p.drawImage(12, 12, image_);
  }

 private:
  QString text_;
  QImage image_;
};

// ---- archive browser -------------------------------------------------------------------

namespace {

// The texts of a row, and what they are made from: formatted and
// translated again only when that changed.
QString rowKey(const std::vector<Map>& archives, const ArchiveRow& row, QString* title) {
  // front() relies on archiveRows() giving each row at least one member. The title is the original
  // filename, else the filename, else a fixed text.
  const Map& metadata = metadataOf(archives[row.members.front()]);
  const Value* name = present(metadata, "originalFilename");
  if (!name) name = present(metadata, "filename");
  *title = name ? textForm(name) : QStringLiteral("Original asset");
  // The separator keeps neighbouring parts apart: without it, title "a1" with size 2 would equal
  // title "a" with size 12. The completeness flag needs none, since it is a single last character.
  return *title + u'\x1f' + QString::number(row.size) + u'\x1f' + QString::number(row.members.size()) +
         (row.complete ? u'1' : u'0');
}

// The state is translated first and then placed in a sentence that goes through tr() as a whole,
// with its numbers already filled in.
ArchiveList::Texts rowTexts(const QString& title, const ArchiveRow& row) {
  const QString state = orvane::tr(row.complete ? QStringLiteral("Verified") : QStringLiteral("Transfer incomplete"));
  return {orvane::tr(title), orvane::tr(bytesLabel(row.size) + QStringLiteral(" · ") + QString::number(row.members.size()) +
                                        QStringLiteral(" original resources · ") + state)};
}

}  // namespace

ArchiveBrowser::ArchiveBrowser(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("archive-card"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  platform::ui::Card* card = makeCard(this);
  auto* head = new QHBoxLayout();
  title_ = textLabel(18, 600, QColor(theme::kInk), true, card);
  head->addWidget(title_, 1);
  refresh_ = new QToolButton(card);
  refresh_->setObjectName(QStringLiteral("refresh-archive"));
  refresh_->setFont(glyphFont(20));
  refresh_->setText(glyphText(Glyph::refresh));
  refresh_->setAutoRaise(true);
  refresh_->setCursor(Qt::PointingHandCursor);
  head->addWidget(refresh_);
  card->body()->addLayout(head);
  card->body()->addSpacing(8);
  text_ = textLabel(12, 400, QColor(theme::kGrey), true, card);
  card->body()->addWidget(text_);
  empty_ = textLabel(13, 400, QColor(theme::kGrey), true, card);
  empty_->setObjectName(QStringLiteral("archive-empty"));
  empty_->setContentsMargins(0, 24, 0, 24);
  card->body()->addWidget(empty_);
  list_ = new ArchiveList(card);
  // The list reports a row number and an action; act() maps the number back to archive items.
  list_->setOnAction([this](int row, RowAction which) { act(row, which); });
  card->body()->addWidget(list_);
  outer->addWidget(card);
  QObject::connect(refresh_, &QToolButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->refreshArchives());
  });
}

QString ArchiveBrowser::rowTitle(int index) const { return list_->texts(index).title; }
QString ArchiveBrowser::rowLine(int index) const { return list_->texts(index).line; }
QRect ArchiveBrowser::buttonRect(int index, RowAction which) const { return list_->buttonRect(index, which); }
bool ArchiveBrowser::rowButtonsEnabled() const { return list_->active(); }
QWidget* ArchiveBrowser::rows() const { return list_; }

// Row numbers are checked against current_ before use. Reveal takes the id of the first member,
// while export passes on all members of the bundle.
void ArchiveBrowser::act(int row, RowAction which) {
  if (!controller_ || row < 0 || static_cast<std::size_t>(row) >= current_.size()) return;
  const ArchiveRow& shown = current_[static_cast<std::size_t>(row)];
  if (which == RowAction::reveal) {
    platform::ui::detach(controller_->revealArchive(textForm(shownArchives_[shown.members.front()].find("id"))));
    return;
  }
  // Copies the items, so a later sync() can replace shownArchives_ without touching what the
  // export was given.
  std::vector<Map> members;
  for (std::size_t at : shown.members) members.push_back(shownArchives_[at]);
  platform::ui::detach(controller_->exportArchiveBundle(std::move(members)));
}

// With the same archives, language and busy flag this returns before touching a widget, so it can
// be called on each controller change. The archive lists are compared by value.
void ArchiveBrowser::sync(OrvaneController& c) {
  controller_ = &c;
  const bool busy = c.busy();
  const QString language = OrvaneStrings::current();
  // Rows are made again only when the archive list or the language
  // changed; a busy flip only turns the buttons.
  const bool changed = !synced_ || language != shownLanguage_ || c.archives != shownArchives_;
  if (!changed && busy == shownBusy_) return;
  // Narrower than changed: new archives leave the fixed labels alone, while a new language redoes
  // labels and rows.
  const bool retext = !synced_ || language != shownLanguage_;
  synced_ = true;
  shownBusy_ = busy;
  if (retext) {
    shownLanguage_ = language;
    setText(title_, orvane::tr(QStringLiteral("Your original archive")));
    const QString refresh = orvane::tr(QStringLiteral("Refresh archive"));
    refresh_->setToolTip(refresh);
    refresh_->setAccessibleName(refresh);
    setText(text_, orvane::tr(QStringLiteral("Browse originals received from your phone, even when pairing is closed. "
                                             "Make a second copy of important memories.")));
    setText(empty_, orvane::tr(QStringLiteral(
                        "Your archive is empty. Pair your devices and archive selected originals to get started.")));
  }
  refresh_->setEnabled(!busy);
  if (changed) {
    // Both are replaced together, because the members in current_ are positions in shownArchives_.
    // Updating one alone would make act() pick wrong items.
    shownArchives_ = c.archives;
    current_ = archiveRows(shownArchives_);
  }
  const int rows = static_cast<int>(current_.size());
  // isHidden() reads the widget's own flag; isVisible() would also be false while a parent is
  // hidden. With no rows and a hidden label both sides are true, so the label is shown.
  if (empty_->isHidden() == (rows == 0)) empty_->setVisible(rows == 0);
  if (changed) {
    // Old keys keep their positions and added slots start empty. Rows are compared by position, so
    // an insertion at the top usually makes the rows below it format again.
    rowKeys_.resize(current_.size());
    std::vector<ArchiveList::Texts> texts(current_.size());
    for (std::size_t i = 0; i < current_.size(); ++i) {
      QString title;
      QString key = rowKey(shownArchives_, current_[i], &title);
      // The count guards the read of the old texts, which setRows() has yet to replace. The key
      // holds no language, so retext has to bypass it.
      const bool same = !retext && i < static_cast<std::size_t>(list_->count()) && key == rowKeys_[i];
      texts[i] = same ? list_->texts(static_cast<int>(i)) : rowTexts(title, current_[i]);
      rowKeys_[i] = std::move(key);
    }
    list_->setRows(std::move(texts));
  }
  if (retext)
    list_->setButtonTexts(orvane::tr(QStringLiteral("Show in Finder")), orvane::tr(QStringLiteral("Create second copy")));
  list_->setActive(!busy);
  if (list_->isHidden() == (rows > 0)) list_->setVisible(rows > 0);
  shown_ = rows;
}

// ---- page -------------------------------------------------------------------------------

CompanionPage::CompanionPage(QWidget* parent) : ShellPage(parent), clipboard_(&platform::ui::system_clipboard()) {
  setObjectName(QStringLiteral("companion"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  heading_ = new Heading(this);
  column->addWidget(heading_);

  platform::ui::Card* hero = makeCard(this, true);
  hero->setObjectName(QStringLiteral("companion-hero"));
  auto* picture = new QHBoxLayout();
  picture->setSpacing(0);
  picture->addStretch(1);
  picture->addWidget(glyphLabel(Glyph::laptop, 68, QColor(theme::kBrandBlue), hero));
  picture->addSpacing(24);
  picture->addWidget(glyphLabel(kArrows, 28, QColor(theme::kGrey), hero), 0, Qt::AlignVCenter);
  picture->addSpacing(24);
  picture->addWidget(glyphLabel(kPhone, 60, QColor(theme::kBrandBlue), hero));
  picture->addStretch(1);
  hero->body()->addLayout(picture);
  hero->body()->addSpacing(28);
  status_ = textLabel(18, 600, QColor(theme::kInk), true, hero);
  status_->setObjectName(QStringLiteral("companion-status"));
  status_->setAlignment(Qt::AlignHCenter);
  hero->body()->addWidget(status_);
  hero->body()->addSpacing(8);
  note_ = textLabel(13, 400, QColor(theme::kGrey), true, hero);
  note_->setAlignment(Qt::AlignHCenter);
  hero->body()->addWidget(note_);
  hero->body()->addSpacing(20);
  create_ = themedButton(ButtonKind::filled, hero);
  create_->setObjectName(QStringLiteral("create-pairing-code"));
  hero->body()->addWidget(create_, 0, Qt::AlignHCenter);

  // The code, its hint and the two buttons share this parent, so sync() shows or hides them with
  // one call.
  pairing_ = new QWidget(hero);
  pairing_->setObjectName(QStringLiteral("pairing"));
  auto* pairingColumn = new QVBoxLayout(pairing_);
  pairingColumn->setContentsMargins(0, 0, 0, 0);
  pairingColumn->setSpacing(0);
  qr_ = new QrCode(pairing_);
  pairingColumn->addWidget(qr_, 0, Qt::AlignHCenter);
  pairingColumn->addSpacing(18);
  scanText_ = textLabel(12, 400, QColor(theme::kGrey), true, pairing_);
  scanText_->setAlignment(Qt::AlignHCenter);
  pairingColumn->addWidget(scanText_);
  pairingColumn->addSpacing(10);
  auto* buttons = new QWidget(pairing_);
  auto* flow = new platform::ui::FlowLayout(buttons, 10, 10);
  copy_ = themedButton(ButtonKind::outlined, buttons);
  copy_->setObjectName(QStringLiteral("copy-pairing-code"));
  close_ = themedButton(ButtonKind::text, buttons);
  close_->setObjectName(QStringLiteral("close-connection"));
  flow->addWidget(copy_);
  flow->addWidget(close_);
  pairingColumn->addWidget(buttons, 0, Qt::AlignHCenter);
  hero->body()->addWidget(pairing_);
  column->addWidget(hero);
  column->addSpacing(24);

  pending_ = new InfoBox(Glyph::info, this);
  pending_->setObjectName(QStringLiteral("pending-computer-job"));
  resume_ = themedButton(ButtonKind::text);
  resume_->setObjectName(QStringLiteral("resume-video-job"));
  pending_->setAction(resume_);
  column->addWidget(pending_);
  customer_ = new InfoBox(Glyph::verifiedUser, this);
  customer_->setObjectName(QStringLiteral("customer-session"));
  finish_ = themedButton(ButtonKind::text);
  finish_->setObjectName(QStringLiteral("finish-customer-session"));
  customer_->setAction(finish_);
  column->addWidget(customer_);

  platform::ui::Card* devices = makeCard(this);
  devices->setObjectName(QStringLiteral("trusted-devices"));
  devicesCard_ = devices;
  devicesTitle_ = textLabel(15, 600, QColor(theme::kInk), true, devices);
  devices->body()->addWidget(devicesTitle_);
  devices_ = new QVBoxLayout();
  devices->body()->addLayout(devices_);
  auto* devicesBox = new QWidget(this);
  auto* devicesOuter = new QVBoxLayout(devicesBox);
  devicesOuter->setContentsMargins(0, 0, 0, 12);
  devicesOuter->addWidget(devices);
  // syncDevices() hides this outer box rather than the card, so the 12-pixel bottom margin goes
  // too and an empty list leaves no gap.
  devicesCard_ = devicesBox;
  devicesBox->setObjectName(QStringLiteral("trusted-devices-box"));
  column->addWidget(devicesBox);
  storage_ = new QVBoxLayout();
  storage_->setSpacing(0);
  column->addLayout(storage_);

  archive_ = new ArchiveBrowser(this);
  column->addWidget(archive_);
  column->addSpacing(24);

  auto* compressCard = new ActionCard(Glyph::film, false, [this] {
    if (controller_) controller_->navigate(Destination::videos);
  });
  compressCard->setObjectName(QStringLiteral("compress-and-keep"));
  auto* archiveCard = new ActionCard(kBackup, false, [this] {
    if (controller_) controller_->navigate(Destination::photos);
  });
  archiveCard->setObjectName(QStringLiteral("archive-originals"));
  // The order matters: sync() addresses the cards by position, 0 for videos and 1 for originals.
  actionCards_ = {compressCard, archiveCard};
  column->addWidget(new ResponsiveCards(actionCards_, this));
  column->addSpacing(20);
  local_ = new InfoBox(Glyph::lock, this);
  local_->setObjectName(QStringLiteral("local-means-your-devices"));
  column->addWidget(local_);
  column->addStretch(1);

  QObject::connect(create_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->startHost());
  });
  QObject::connect(close_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->stopHost());
  });
  QObject::connect(copy_, &QPushButton::clicked, this, [this] { copyPairingCode(); });
  QObject::connect(resume_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->resumeComputerJob());
  });
  QObject::connect(finish_, &QPushButton::clicked, this, [this] {
    if (finishSession_ && shell_) finishSession_(*shell_);
  });
}

// Takes a copied code off the clipboard with the page; the pending timer could not, since its
// guarded pointer is null by then.
CompanionPage::~CompanionPage() { forgetCopiedCode(); }

QWidget* CompanionPage::qrCode() const { return qr_; }

void CompanionPage::copyPairingCode() {
  if (!controller_ || !controller_->pairingPayload) return;
  // Kept so that forgetCopiedCode() can tell this code from something copied later.
  copied_ = *controller_->pairingPayload;
  clipboard_->set_secret_text(copied_.toStdString());
  // Ties the timer to this copy. Copied at 0 s and again at 40 s, the first timer finds a newer
  // number at 60 s and does nothing; the second clears at 100 s.
  const std::uint64_t generation = ++copyGeneration_;
  QPointer<CompanionPage> self(this);
  controller_->clock().call_after(std::chrono::duration_cast<std::chrono::milliseconds>(kClipboardLifetime),
                                  [self, generation] {
                                    if (self && self->copyGeneration_ == generation) self->forgetCopiedCode();
                                  });
  if (isVisible()) showBriefMessage(window(), orvane::tr(QStringLiteral("Pairing code copied.")));
}

// Clears the clipboard only while it still holds the code, so text copied since then survives.
// Raising the generation retires a waiting timer, and a second call finds copied_ empty and
// returns.
void CompanionPage::forgetCopiedCode() {
  if (copied_.isEmpty()) return;
  if (QString::fromStdString(clipboard_->text()) == copied_) clipboard_->clear();
  copied_.clear();
  ++copyGeneration_;
}

// Device rows are torn down and rebuilt when the list or language changes, whereas storage boxes
// are reused and refilled on each call. Without a host both lists are empty.
void CompanionPage::syncDevices(OrvaneController& c) {
  const bool hasHost = c.host != nullptr;
  const QStringList devices = hasHost ? c.host->trustedDevices() : QStringList();
  devicesCard_->setVisible(!devices.isEmpty());
  setText(devicesTitle_, orvane::tr(QStringLiteral("Trusted devices")));
  // The language the rows were built in is kept as a property on the title label. Rows are
  // translated once, when built, so a new language must rebuild them even for the same devices.
  if (devices != devicesShown_ || devicesTitle_->property("language").toString() != OrvaneStrings::current()) {
    devicesShown_ = devices;
    devicesTitle_->setProperty("language", OrvaneStrings::current());
    // takeAt() gives the item to the caller, and deleting an item does not delete its widget, so
    // both are deleted here, the widget first because it is reached through the item. Deleting at
    // once also keeps old buttons out of findChildren() below.
    while (QLayoutItem* item = devices_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const QString& id : devices) {
      auto* row = new QWidget(devicesCard_);
      row->setObjectName(QStringLiteral("trusted-device"));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 6, 0, 0);
      QLabel* name = textLabel(12, 400, QColor(theme::kInk), true, row);
      name->setObjectName(QStringLiteral("device-name"));
      const QString title = QStringLiteral("Device ") + id.left(8);  // pattern "Device {0}"
      name->setText(orvane::tr(title));
      line->addWidget(name, 1);
      QPushButton* revoke = themedButton(ButtonKind::text, row);
      revoke->setObjectName(QStringLiteral("revoke-trust"));
      setButton(revoke, orvane::tr(QStringLiteral("Revoke trust")));
      // The id is copied because the loop variable refers to a local list, and it is the full id,
      // not the eight characters shown. With the row as context, the connection ends when the row
      // is deleted.
      QObject::connect(revoke, &QPushButton::clicked, row, [this, id] {
        if (controller_) platform::ui::detach(controller_->revokeDevice(id));
      });
      line->addWidget(revoke);
      devices_->addWidget(row);
    }
  }
  // Stands outside the rebuild because the busy state can flip while the devices stay the same.
  for (QPushButton* revoke : devicesCard_->findChildren<QPushButton*>(QStringLiteral("revoke-trust")))
    revoke->setEnabled(!c.busy());

  std::vector<Map> records;
  if (hasHost)
    for (auto& [device, record] : c.host->deviceStorage()) records.push_back(record);
  // Boxes are added when there are too few and kept when there are too many: if three records
  // become one, the last two boxes are hidden and wait for reuse.
  while (storageBoxes_.size() < records.size()) {
    auto* box = new InfoBox(kPhone, this);
    box->setObjectName(QStringLiteral("phone-storage"));
    storage_->addWidget(box);
    storageBoxes_.push_back(box);
  }
  for (std::size_t i = 0; i < storageBoxes_.size(); ++i) {
    InfoBox* box = storageBoxes_[i];
    box->setVisible(i < records.size());
    if (i >= records.size()) continue;
    const Map& record = records[i];
    const std::int64_t total = integer(record.find("totalBytes"));
    const std::int64_t free = integer(record.find("freeBytes"));
    // Inconsistent figures are held within 0 and the total: total 100 with free 120 gives 0, not
    // -20. The inner max keeps the upper bound from falling below the lower one, which clamp does
    // not allow.
    const std::int64_t used = std::clamp<std::int64_t>(total - free, 0, std::max<std::int64_t>(total, 0));
    const QDateTime observed = QDateTime::fromMSecsSinceEpoch(integer(record.find("observedAt"))).toLocalTime();
    box->set(QStringLiteral("Paired iPhone · ") + bytesLabel(free) + QStringLiteral(" available"),
             bytesLabel(used) + QStringLiteral(" used of ") + bytesLabel(total) + QStringLiteral(". Measured on the phone at ") +
                 observed.toString(QStringLiteral("HH:mm")) +
                 QStringLiteral(". Keep the phone app open for updates."));
  }
}

// Keeps the addresses of both arguments for the button handlers, so controller and shell must stay
// alive as long as the page can be clicked.
void CompanionPage::sync(OrvaneController& c, OrvaneShell& shell) {
  controller_ = &c;
  shell_ = &shell;
  const bool busy = c.busy();
  heading_->set(QStringLiteral("Better together"), QStringLiteral("Make room on your iPhone."),
                QStringLiteral("Connect over the same local network. Your media travels directly between your devices "
                               "over an authenticated encrypted connection."));
  setText(status_, orvane::tr(c.companionStatus));
  status_->setAccessibleName(status_->text());
  setText(note_, orvane::tr(QStringLiteral("Pair only with a computer you trust. Keep both apps open during transfers. "
                                           "Interrupted file transfers can resume.")));
  create_->setVisible(!c.host || !c.host->running());
  setButton(create_, orvane::tr(QStringLiteral("Create a pairing code")), kQr);

  // Follows the payload, not the running state of the host, and the payload is read only inside
  // the test below.
  pairing_->setVisible(c.pairingPayload.has_value());
  if (c.pairingPayload) {
    qr_->set(*c.pairingPayload);
    qr_->setAccessibleName(orvane::tr(QStringLiteral("Pairing code")));
    setText(scanText_, orvane::tr(QStringLiteral("Scan this code with tarnwell on your iPhone. Treat the code as private.")));
    setButton(copy_, orvane::tr(QStringLiteral("Copy pairing code")), kCopy);
    setButton(close_, orvane::tr(QStringLiteral("Close connection")));
  } else {
    // the host stopped: the code it made goes off the clipboard
    forgetCopiedCode();
  }

  pending_->setVisible(c.pendingComputerJob.has_value());
  pending_->set(QStringLiteral("An interrupted job is saved"),
                QStringLiteral("Reconnect to your computer, then continue receiving the verified smaller copy. Your "
                               "original remains intact."));
  setButton(resume_, orvane::tr(QStringLiteral("Resume video job")));
  // The box appears as soon as a job is saved, but resuming also needs a client and an idle
  // controller.
  resume_->setEnabled(!busy && c.client != nullptr);

  customer_->setVisible(c.customerSessionId.has_value());
  customer_->set(QStringLiteral("Customer session active"),
                 QStringLiteral("Customer consent is recorded. Verify the archive, hand it over, and explain permanent "
                                "deletion before finishing."));
  setButton(finish_, orvane::tr(QStringLiteral("Finish customer session")));
  finish_->setEnabled(!busy && finishSession_ != nullptr);

  syncDevices(c);
  // Runs without regard to host or payload, so originals can be browsed while pairing is closed.
  archive_->sync(c);

  static_cast<ActionCard*>(actionCards_[0])
      ->set(QStringLiteral("Compress and keep"),
            QStringLiteral("Send a video to your computer, receive a smaller version, and verify it in Photos before "
                           "reviewing the original."),
            QStringLiteral("Choose a video"), busy);
  static_cast<ActionCard*>(actionCards_[1])
      ->set(QStringLiteral("Archive originals"),
            QStringLiteral("Transfer every resource of selected photos or videos. Originals remain on your phone until "
                           "you approve removal."),
            QStringLiteral("Review photo library"), busy);
  local_->set(QStringLiteral("Local means your devices"),
              QStringLiteral("No tarnwell cloud upload is involved. Archive copies on your computer still need their own "
                             "backup. On guest Wi-Fi, device isolation may block connections; try a private network."));
}

}  // namespace orvane
