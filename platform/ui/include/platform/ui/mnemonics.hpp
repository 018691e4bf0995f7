#pragma once
// Texts for controls that read a lone "&" as a keyboard mnemonic (buttons,
// menu items, tabs). The window's texts carry no mnemonics.

#include <QString>

namespace platform::ui {

// Each "&" doubled, so the control shows it as written and takes no key.
QString escapeMnemonics(const QString& text);
// The text such a control shows: each "&&" read back as one "&".
QString unescapeMnemonics(const QString& text);

}  // namespace platform::ui
