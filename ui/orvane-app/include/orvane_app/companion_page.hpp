#pragma once
// The companion page: pairing a phone by QR code, the trusted devices and
// the storage they reported, an interrupted computer job, the customer
// session, and the archive of originals the phone sent, shown as one row
// per photo bundle. Rows and cards are kept between syncs.

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orvane_app/shell.hpp"
#include "platform/ui/async.hpp"

class QBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace platform::ui {
class Clipboard;
}

namespace orvane {

class ArchiveList;
class Heading;
class InfoBox;

// One row of the archive: the items of one bundle (or one item without a
// bundle), in list order.
struct ArchiveRow {
  QString key;
  std::vector<std::size_t> members;  // indexes into the archive list; the first is the row's item
  bool complete = true;
  std::int64_t size = 0;
};
std::vector<ArchiveRow> archiveRows(std::span<const Map> archives);

// The QR code of a text: libqrencode at level L, its version chosen by the
// text's length, with a quiet zone of 4 modules, drawn in black on white
// into a `side` square. An empty image when the text cannot be encoded.
QImage qrImage(const QString& text, int side);

// The archive card. Its rows are painted by one widget (`rows()`), whose
// two buttons per row are hit areas with focus, keys and accessible names.
class ArchiveBrowser : public QWidget {
 public:
  enum class RowAction { reveal, copy };

  explicit ArchiveBrowser(QWidget* parent = nullptr);
  void sync(OrvaneController& c);
  int rowCount() const { return shown_; }
  // What row `index` shows, and where its buttons are in `rows()`.
  QString rowTitle(int index) const;
  QString rowLine(int index) const;
  QRect buttonRect(int index, RowAction which) const;
  bool rowButtonsEnabled() const;
  QWidget* rows() const;
  QToolButton* refreshButton() const { return refresh_; }

 private:
  void act(int row, RowAction which);

  OrvaneController* controller_ = nullptr;
  QLabel* title_;
  QToolButton* refresh_;
  QLabel* text_;
  QLabel* empty_;
  ArchiveList* list_;
  // The list the rows were made from, and what else they show.
  std::vector<Map> shownArchives_;
  std::vector<ArchiveRow> current_;
  std::vector<QString> rowKeys_;  // what each row's texts were made from
  bool synced_ = false;
  bool shownBusy_ = false;
  QString shownLanguage_;
  int shown_ = 0;
};

class CompanionPage : public ShellPage {
 public:
  explicit CompanionPage(QWidget* parent = nullptr);
  ~CompanionPage() override;
  void sync(OrvaneController& c, OrvaneShell& shell) override;

  // The clipboard the pairing code goes to (the system's by default).
  void setClipboard(platform::ui::Clipboard* clipboard) { clipboard_ = clipboard; }
  // Opens the dialog that finishes the customer session; without one the
  // page's button stays off.
  void setFinishCustomerSession(std::function<void(OrvaneShell&)> open) { finishSession_ = std::move(open); }

  ArchiveBrowser* archive() const { return archive_; }
  QWidget* qrCode() const;
  QPushButton* copyButton() const { return copy_; }

 private:
  class QrCode;
  void copyPairingCode();
  // Takes the pairing code off the clipboard, unless something else was copied since.
  void forgetCopiedCode();
  void syncDevices(OrvaneController& c);

  OrvaneController* controller_ = nullptr;
  OrvaneShell* shell_ = nullptr;
  platform::ui::Clipboard* clipboard_;
  std::function<void(OrvaneShell&)> finishSession_;
  QString copied_;
  std::uint64_t copyGeneration_ = 0;

  Heading* heading_;
  QLabel* status_;
  QLabel* note_;
  QPushButton* create_;
  QWidget* pairing_;
  QrCode* qr_;
  QLabel* scanText_;
  QPushButton* copy_;
  QPushButton* close_;
  InfoBox* pending_;
  QPushButton* resume_;
  InfoBox* customer_;
  QPushButton* finish_;
  QWidget* devicesCard_;
  QLabel* devicesTitle_;
  QBoxLayout* devices_;
  QStringList devicesShown_;
  QBoxLayout* storage_;
  std::vector<InfoBox*> storageBoxes_;
  ArchiveBrowser* archive_;
  std::vector<QWidget*> actionCards_;
  InfoBox* local_;
};

}  // namespace orvane
