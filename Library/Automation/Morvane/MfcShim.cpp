/*
 * Finds a dialog's control by the id in its controlId property, looking only at direct children.
 */
#include "MfcShim.h"

namespace morvane::dlg {

QWidget* GetDlgItem(const QWidget& dialog, int id) {
    for (QObject* child : dialog.children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w && w->property("controlId").toInt() == id && child->property("controlId").isValid()) return w;
    }
    return nullptr;
}

}  // namespace morvane::dlg
