/*
 * Replaces the wait before a tooltip appears with a delay of its own; other hints go to the
 * wrapped style.
 */
#include "platform/ui/kit.hpp"

namespace platform::ui {

int ToolTipDelayStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* returnData) const {
  if (hint == QStyle::SH_ToolTip_WakeUpDelay) return delay_;
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}

}  // namespace platform::ui
