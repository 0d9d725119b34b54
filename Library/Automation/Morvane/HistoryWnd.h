// CHistoryWnd: the window "Verlauf", every exchange of this run as the main
// dialog's history holds it. Rows can be selected, copied as text and the
// whole history saved as CSV. Closing the window only hides it; the history
// goes on without it.
#pragma once

#include <QDialog>
#include <QList>

class CFrameHistory;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableView;

class CHistoryWnd : public QDialog {
    Q_OBJECT

public:
    CHistoryWnd(CFrameHistory& history, QWidget* pOwner);

    // Copies the selected rows to the clipboard as text.
    void OnCopy();
    // Asks for a file and saves the whole history there as CSV.
    void OnSaveCsv();

    QTableView* Table() const { return m_pTable; }
    QLabel* Note() const { return m_pNote; }
    QList<int> SelectedRows() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The parts of the window, in the order the constructor builds them.
    void BuildTable();
    QHBoxLayout* BuildButtons();
    void FollowHistory();
    void FitToColumns();
    void UpdateNote();
    void FollowNewRows();

    CFrameHistory& m_History;
    QTableView* m_pTable = nullptr;
    QLabel* m_pNote = nullptr;
    QPushButton* m_pCopy = nullptr;
    bool m_bAtEnd = true;
};
