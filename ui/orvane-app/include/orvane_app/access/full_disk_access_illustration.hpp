#pragma once
// A drawn, non-interactive picture of the macOS settings window for one step
// of granting Full Disk Access, in the System Settings layout or the older
// System Preferences one. Drawn in a 320 x 200 frame scaled to fit and
// centred; assistive technology sees one image with a spoken description.

#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

class QPainter;

namespace orvane {

class FullDiskAccessIllustration : public QWidget {
 public:
  static constexpr double kFrameWidth = 320;
  static constexpr double kFrameHeight = 200;

  FullDiskAccessIllustration(int step, bool legacy, QWidget* parent = nullptr);
  void set(int step, bool legacy);
  int step() const { return step_; }
  bool legacy() const { return legacy_; }
  // Height follows width at this ratio (0: none).
  void setAspectRatio(double widthToHeight);

  // The drawing a step shows: "modernPrivacy", "modernList", "modernSwitch",
  // "legacyPrivacy", "legacyUnlock", "legacyTick" or "reopenDialog".
  static QString drawing(int step, bool legacy);
  // The English description of a step's picture.
  static QString description(int step, bool legacy);
  // The frame fitted into `box`, keeping its proportions, centred.
  static QRectF frameIn(const QRectF& box);
  // Draws the picture into `box`; `drawn` collects every text as drawn.
  static void paint(QPainter& painter, const QRectF& box, int step, bool legacy, QStringList* drawn = nullptr);

  bool hasHeightForWidth() const override { return aspect_ > 0; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  void describe();
  int step_;
  bool legacy_;
  double aspect_ = 0;
};

}  // namespace orvane
