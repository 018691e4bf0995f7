#pragma once
// The two ways to choose the interface language: a drop-down on the settings
// page and a pill with a menu in the top bar. Both call back with a code, or
// with none for "System language".

#include <QComboBox>
#include <QMenu>
#include <QToolButton>

#include <functional>
#include <optional>

namespace orvane {

using LanguageCallback = std::function<void(std::optional<QString>)>;

class LanguagePicker : public QComboBox {
 public:
  LanguagePicker(std::optional<QString> chosen, LanguageCallback onChoose, QWidget* parent = nullptr);
};

class LanguageMenuButton : public QToolButton {
 public:
  LanguageMenuButton(std::optional<QString> chosen, LanguageCallback onChoose, QWidget* parent = nullptr);
  // The menu shown on a press (built fresh each time).
  QMenu* menu() const { return menu_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString pillText() const;
  std::optional<QString> chosen_;
  LanguageCallback onChoose_;
  QMenu* menu_;
};

// "Auto" when following the system, else the upper-case code (DE, PT-BR).
QString languagePillText(const std::optional<QString>& chosen);

}  // namespace orvane
