// CInfoDlg: the info box, template 100. Opened from the main dialog's info
// command; OK, Enter, Esc and the close box end it.
#pragma once

#include <QDialog>

class CInfoDlg : public QDialog {
    Q_OBJECT

public:
    // The owner is the window that the box is centred over and disables
    // while it runs.
    explicit CInfoDlg(QWidget* pOwner = nullptr);

    // Builds the box from its template, runs it and returns IDOK or IDCANCEL.
    int DoModal();

protected:
    void reject() override;
};
