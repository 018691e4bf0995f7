// Customer sessions on screen: the settings card, the customer's consent
// before a session begins and the operator's finish with its outcome.

#include "orvane_app/customer_session.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include <array>
#include <memory>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

namespace orvane {
namespace {

// The outcomes in the order the finish dialog offers them, with their labels.
constexpr std::array<std::pair<CustomerSessionOutcome, const char*>, 3> kOutcomes{{
    {CustomerSessionOutcome::completed, "Completed"},
    {CustomerSessionOutcome::failed, "Failed"},
    {CustomerSessionOutcome::cancelled, "Cancelled"},
}};

// Holds the shell's one-dialog flag for a whole flow, the folder panel
// included, and gives it back on every way out while the shell lives.
class DialogFlag {
 public:
  // Takes the flag without looking at its old value, so a flow must check that no dialog is open
  // before it creates one of these. The destructor clears the flag just as plainly.
  explicit DialogFlag(OrvaneShell& shell) : shell_(&shell) { shell.state()._dialogOpen = true; }
  // A copy would clear the flag when it is destroyed, while the first holder's flow is still
  // running.
  DialogFlag(const DialogFlag&) = delete;
  DialogFlag& operator=(const DialogFlag&) = delete;
  ~DialogFlag() {
    if (shell_) shell_->state()._dialogOpen = false;
  }

 private:
  // Becomes null when the shell is destroyed, which may happen while a flow is suspended; the
  // destructor then has no flag to clear.
  QPointer<OrvaneShell> shell_;
};

// Takes text that is already translated and sets it as given, in a label that wraps.
QLabel* paragraph(QWidget* parent, const QString& text, double size = 14, int weight = 400,
                  QRgb color = theme::kInk) {
  QLabel* label = textLabel(size, weight, QColor(color), true, parent);
  label->setText(text);
  return label;
}

// A dialog over the shell with the kit's look; its content scrolls.
platform::ui::ConfirmDialog* sessionDialog(OrvaneShell& shell, const char* name, const QString& title,
                                           QWidget* content, const QString& cancel, const QString& action) {
  // The title and the two button labels are translated here, so callers pass them in English. The
  // content widget arrives complete, with its own words already translated by the caller.
  auto* dialog = new platform::ui::ConfirmDialog(
      &shell, platform::ui::ConfirmOptions{orvane::tr(title), content, orvane::tr(cancel), orvane::tr(action),
                                           QColor(theme::kBrandBlue), 480});
  dialog->setObjectName(QString::fromLatin1(name));
  // The dialog deletes itself once it closes, along with its content. A flow must not touch the
  // dialog or its children after answered returns.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The panel's white shows through the scrolling content.
  for (QScrollArea* scroll : dialog->findChildren<QScrollArea*>()) {
    scroll->viewport()->setAutoFillBackground(false);
    if (QWidget* inner = scroll->widget()) inner->setAutoFillBackground(false);
  }
  QPushButton* button = dialog->actionButton();
  // The rule is appended so that the button keeps the look the kit gave it and gains only a
  // visible disabled state.
  button->setStyleSheet(button->styleSheet() +
                        QStringLiteral("QPushButton:disabled { background: #C3CEDD; color: #F4F7FC; }"));
  return dialog;
}

// True only when the dialog closed through its action button.
platform::ui::Task<bool> answered(platform::ui::ConfirmDialog* dialog) {
  platform::ui::Completer<bool> answer;
  // Connected before the dialog opens, so no result can be missed. Cancelling, or any other result
  // than Accepted, counts as no.
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [answer](int result) mutable { answer.complete(result == QDialog::Accepted); });
  // Covers a dialog destroyed without finishing, for example together with the shell, which would
  // otherwise leave the flow waiting for ever. After a normal close this runs as well, because the
  // dialog deletes itself, so the code relies on the first answer standing.
  QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
  // open returns at once, and the coroutine then waits on the answer while the event loop keeps
  // running.
  dialog->open();
  co_return co_await answer;
}

// Builds the consent page around the chosen folder, so the customer reads where the copies will go
// before agreeing. The check box alone decides whether the action button can be pressed.
platform::ui::ConfirmDialog* consentDialog(OrvaneShell& shell, const QString& folder) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  QLabel* show = paragraph(content, orvane::tr(QStringLiteral("Show this screen to the customer before starting.")), 14,
                           600);
  show->setObjectName(QStringLiteral("consent-show"));
  column->addWidget(show);
  // pattern "The selected originals will be copied to a private session folder inside {0}. ..."
  const QString destination =
      QStringLiteral("The selected originals will be copied to a private session folder inside ") + folder +
      QStringLiteral(". The customer reviews each selection. Phone originals are retained until separately approved "
                     "removal, and permanent deletion must be completed in Photos.");
  // The sentence is translated with the folder already in it, so any change to its wording must be
  // made in the pattern as well.
  QLabel* copied = paragraph(content, orvane::tr(destination));
  copied->setObjectName(QStringLiteral("consent-destination"));
  column->addWidget(copied);
  QLabel* handover = paragraph(content, orvane::tr(QStringLiteral(
                                            "The shop hands over the verified backup and explains where any retained "
                                            "copies are stored.")));
  handover->setObjectName(QStringLiteral("consent-handover"));
  column->addWidget(handover);
  auto* agree = new QCheckBox(
      platform::ui::escapeMnemonics(orvane::tr(QStringLiteral("I am the customer and agree to this session."))), content);
  agree->setObjectName(QStringLiteral("consent-agree"));
  agree->setFont(themeFont(14, 600));
  column->addWidget(agree);

  platform::ui::ConfirmDialog* dialog =
      sessionDialog(shell, "customer-consent", QStringLiteral("Customer consent"), content, QStringLiteral("Cancel"),
                    QStringLiteral("Begin approved session"));
  QPushButton* begin = dialog->actionButton();
  // toggled fires on changes only and the box starts unchecked, so the button has to be disabled
  // by hand first. Clearing the box later disables it again.
  begin->setEnabled(false);
  QObject::connect(agree, &QCheckBox::toggled, begin, &QPushButton::setEnabled);
  // Enter must not begin a session the customer has not agreed to.
  begin->setDefault(false);
  return dialog;
}

platform::ui::ConfirmDialog* finishDialog(OrvaneShell& shell) {
  const OrvaneController& c = shell.c();
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // The figures are read once, as the dialog is built, and do not follow the controller while it
  // is open.
  QLabel* figures = paragraph(content,
                              orvane::tr(QString::number(c.archives.size()) +
                                         QStringLiteral(" verified archive resources\n") + bytesLabel(c.freedBytes) +
                                         QStringLiteral(" observed free-space increase on this Mac\n") +
                                         bytesLabel(c.awaitingBytes) +
                                         QStringLiteral(" awaiting permanent deletion on this Mac")),
                              12, 400, theme::kGrey);
  figures->setObjectName(QStringLiteral("finish-figures"));
  column->addWidget(figures);
  QLabel* explanation = paragraph(
      content, orvane::tr(QStringLiteral("Confirm that the customer has their backup and understands the final deletion "
                                         "steps on their phone. Pairing will close and customer device trust will be "
                                         "revoked.")));
  explanation->setObjectName(QStringLiteral("finish-explanation"));
  column->addWidget(explanation);
  auto* outcome = new QComboBox(content);
  outcome->setObjectName(QStringLiteral("finish-outcome"));
  outcome->setAccessibleName(orvane::tr(QStringLiteral("Session outcome")));
  // Each entry carries its outcome as item data, so the choice is read back without relying on the
  // translated label or on the position in the list.
  for (const auto& [value, label] : kOutcomes) outcome->addItem(orvane::tr(QString::fromUtf8(label)), static_cast<int>(value));
  outcome->setCurrentIndex(0);
  column->addWidget(outcome, 0, Qt::AlignLeft);
  return sessionDialog(shell, "customer-finish", QStringLiteral("Finish the customer session"), content,
                       QStringLiteral("Keep session open"), QStringLiteral("Finish and close pairing"));
}

}  // namespace

// Runs the whole start of a session: choose a folder, show the consent dialog, then ask the
// controller to start. Each step may suspend for as long as the user takes, so the shell is
// checked again after each wait before anything else is used.
platform::ui::Task<> _beginCustomerSession(OrvaneShell& shell) {
  OrvaneController& c = shell.c();
  // A second press, a busy controller or a session already open ends the flow before any panel
  // appears.
  if (shell.state()._dialogOpen || c.busy() || c.customerSessionId) co_return;
  // Lives in the coroutine's frame, so the flag stays set across the waits and is released at
  // whichever return is reached.
  const DialogFlag flag(shell);
  QPointer<OrvaneShell> self(&shell);
  Map chosen;
  try {
    chosen = co_await c.call(QStringLiteral("chooseFolder"));
  } catch (...) {
    // OrvaneApp destroys the shell before its controller, so a shell that is still there means c
    // can be used; once it is gone, c must not be touched.
    if (!self) co_return;
    c.error = OrvaneController::_message(std::current_exception());
    // Notifies the listeners, so that the message just stored reaches the screen.
    c._update();
    co_return;
  }
  if (!self) co_return;
  const std::optional<QString> folder = stringValue(chosen.find("path"));
  // A reply with no path, or an empty one, ends the flow quietly: no error is stored and no
  // consent is asked.
  if (!folder || folder->isEmpty()) co_return;
  const bool agreed = co_await answered(consentDialog(shell, *folder));
  if (!self || !agreed) co_return;
  co_await c.startCustomerSession(*folder);
}

// The counterpart of _beginCustomerSession: it needs an open session, asks for the outcome and
// passes it to the controller. Keeping the session open, or closing the dialog in another way,
// changes nothing.
platform::ui::Task<> _finishCustomerSession(OrvaneShell& shell) {
  OrvaneController& c = shell.c();
  if (shell.state()._dialogOpen || c.busy() || !c.customerSessionId) co_return;
  const DialogFlag flag(shell);
  QPointer<OrvaneShell> self(&shell);
  platform::ui::ConfirmDialog* dialog = finishDialog(shell);
  // Found by the object name that finishDialog sets, and used without a null check, so the two
  // names must stay equal.
  auto* outcome = dialog->findChild<QComboBox*>(QStringLiteral("finish-outcome"));
  // The combo box is gone once the dialog has closed, so the choice is kept outside it in shared
  // storage. It starts as completed, the entry selected at first, because currentIndexChanged does
  // not fire for a selection that is left alone.
  auto chosen = std::make_shared<CustomerSessionOutcome>(CustomerSessionOutcome::completed);
  QObject::connect(outcome, &QComboBox::currentIndexChanged, dialog, [chosen, outcome](int) {
    *chosen = static_cast<CustomerSessionOutcome>(outcome->currentData().toInt());
  });
  const bool finish = co_await answered(dialog);
  if (!self || !finish) co_return;
  co_await c.finishCustomerSession(*chosen);
}

// Builds the fixed parts without any words; sync fills in the texts and decides which of the two
// buttons is shown.
CustomerSessionCard::CustomerSessionCard(QWidget* parent) : ShellBlock(parent) {
  setObjectName(QStringLiteral("customer-session-card"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  platform::ui::Card* card = makeCard(this);
  card->body()->setSpacing(6);
  title_ = textLabel(16, 600, QColor(theme::kInk), true, card);
  title_->setObjectName(QStringLiteral("customer-session-title"));
  text_ = textLabel(12, 400, QColor(theme::kGrey), true, card);
  text_->setObjectName(QStringLiteral("customer-session-text"));
  card->body()->addWidget(title_);
  card->body()->addWidget(text_);
  card->body()->addSpacing(10);
  begin_ = themedButton(ButtonKind::filled, card);
  begin_->setObjectName(QStringLiteral("begin-customer-session"));
  finish_ = themedButton(ButtonKind::filled, card);
  finish_->setObjectName(QStringLiteral("finish-active-session"));
  card->body()->addWidget(begin_, 0, Qt::AlignLeft);
  card->body()->addWidget(finish_, 0, Qt::AlignLeft);
  // The rows for unfinished sessions get a layout of their own, so sync can empty it without
  // disturbing the rest of the card.
  resumes_ = new QVBoxLayout();
  resumes_->setSpacing(0);
  card->body()->addLayout(resumes_);
  outer->addWidget(card);

  // A button shown disabled while busy also refuses here, so a press that
  // races a notification does nothing.
  QObject::connect(begin_, &QPushButton::clicked, this, [this] {
    if (shell_ && controller_ && !controller_->busy()) platform::ui::detach(_beginCustomerSession(*shell_));
  });
  QObject::connect(finish_, &QPushButton::clicked, this, [this] {
    if (shell_ && controller_ && !controller_->busy()) platform::ui::detach(_finishCustomerSession(*shell_));
  });
}

QList<QPushButton*> CustomerSessionCard::resumeButtons() const {
  QList<QPushButton*> out;
  for (int i = 0; i < resumes_->count(); ++i)
    if (QWidget* row = resumes_->itemAt(i)->widget(); row && row->isVisibleTo(this))
      out.push_back(row->findChild<QPushButton*>(QStringLiteral("resume-customer-session")));
  return out;
}

void CustomerSessionCard::sync(OrvaneController& c, OrvaneShell& shell) {
  // Kept for the click handlers, which run between syncs and need both objects.
  controller_ = &c;
  shell_ = &shell;
  const bool busy = c.busy();
  const bool active = c.customerSessionId.has_value();
  setText(title_, orvane::tr(QStringLiteral("Customer sessions")));
  setText(text_, orvane::tr(QStringLiteral(
                     "For device shops: owner consent, a private backup destination and verified copies.")));
  begin_->setVisible(!active);
  setButton(begin_, orvane::tr(QStringLiteral("Begin customer session")));
  begin_->setEnabled(!busy);
  finish_->setVisible(active);
  setButton(finish_, orvane::tr(QStringLiteral("Finish active session")));
  finish_->setEnabled(!busy);

  // While a session is active the list counts as empty, which removes the resume rows until it has
  // ended.
  const QStringList earlier = active ? QStringList() : c.unfinishedCustomerSessions;
  // Rows are rebuilt only when the ids or the language differ from what is shown. Rebuilding on
  // each notification would destroy buttons the user may be pressing or have focused.
  if (earlier != resumesShown_ || resumesLanguage_ != OrvaneStrings::current()) {
    resumesShown_ = earlier;
    resumesLanguage_ = OrvaneStrings::current();
    // takeAt gives up ownership of the item, and deleting an item does not delete its widget, so
    // both are deleted here.
    while (QLayoutItem* item = resumes_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const QString& id : earlier) {
      auto* row = new QWidget(this);
      row->setObjectName(QStringLiteral("customer-session-entry"));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 8, 0, 0);
      QLabel* name = textLabel(12, 400, QColor(theme::kInk), true, row);
      // Only the first eight characters are shown, or the whole id if it is shorter; the handler
      // below passes on the full id.
      const QString entry = QStringLiteral("Unfinished session ") + id.left(8);  // pattern "Unfinished session {0}"
      name->setText(orvane::tr(entry));
      line->addWidget(name, 1);
      QPushButton* resume = themedButton(ButtonKind::text, row);
      resume->setObjectName(QStringLiteral("resume-customer-session"));
      setButton(resume, orvane::tr(QStringLiteral("Resume approved session")));
      // The id is captured by value, as the list it came from can be replaced while the row
      // exists. With row as context, the connection ends when the row is deleted.
      QObject::connect(resume, &QPushButton::clicked, row, [this, id] {
        if (controller_ && !controller_->busy()) platform::ui::detach(controller_->resumeCustomerSession(id));
      });
      line->addWidget(resume);
      resumes_->addWidget(row);
    }
  }
  // Stands outside the rebuild because the busy state can change while the list stays the same.
  for (QPushButton* resume : resumeButtons()) resume->setEnabled(!busy);
}

}  // namespace orvane
