/*
 * Runs the info box. It is built from its template only when DoModal runs, and every way out ends
 * with IDOK or IDCANCEL.
 */
#include "InfoDlg.h"

#include <QPushButton>

#include "DialogTemplate.h"
#include "MfcShim.h"

CInfoDlg::CInfoDlg(QWidget* pOwner) : QDialog(pOwner) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
}

int CInfoDlg::DoModal() {
    morvane::dlg::BuildDialog(*this, morvane::dlg::InfoDialogTemplate());
    auto* ok = qobject_cast<QPushButton*>(morvane::dlg::GetDlgItem(*this, IDOK));
    connect(ok, &QPushButton::clicked, this, [this] { done(IDOK); });
    ok->setFocus();
    return exec();
}

// Esc and the close box end with IDCANCEL rather than QDialog's Rejected.
void CInfoDlg::reject() { done(IDCANCEL); }
