#pragma once

class QMessageBox;

// Gives the standard buttons of a box (OK, Yes, No, Cancel) the texts of the
// viewer's own translation: Qt names them through its own translations, which
// the viewer does not install. Call it once the box has its buttons.
void translateStandardButtons(QMessageBox& box);
