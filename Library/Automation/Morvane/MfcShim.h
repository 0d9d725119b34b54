// The few pieces of MFC and of the window system that the dialog's code is
// written against, in one place: the message types, the standard button ids
// and system commands, the data exchange and the lookup of a control by its
// id. On Windows the types, ids and system commands are the system's own.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // windows.h's min and max macros would break std::min and std::max
#endif
#include <windows.h>
#else
using UINT = unsigned int;
using LPARAM = long;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// The few system commands whose default handling the dialog gives a meaning.
inline constexpr unsigned SC_MINIMIZE = 0xF020;
inline constexpr unsigned SC_CLOSE = 0xF060;
inline constexpr unsigned SC_RESTORE = 0xF120;
#endif

#include <QWidget>

// The id of controls nobody addresses; the resource compiler's, not the
// system's, so it is ours on every platform.
inline constexpr int IDC_STATIC = -1;

namespace morvane::dlg {

// The control with `id` among the children of `dialog`, or null: the ids
// are those that BuildDialog gives the controls of a template.
QWidget* GetDlgItem(const QWidget& dialog, int id);

}  // namespace morvane::dlg

// The context of one data exchange between the dialog's members and its
// controls: binding (the first run) or saving (when the dialog is ended
// with OK).
struct CDataExchange {
    QWidget* m_pDlgWnd;
    bool m_bSaveAndValidate;
};

// Binds `member` to the control with `id`, the first time only.
template <class T>
void DDX_Control(CDataExchange* pDX, int id, T*& member) {
    if (member || pDX->m_bSaveAndValidate) return;
    member = qobject_cast<T*>(morvane::dlg::GetDlgItem(*pDX->m_pDlgWnd, id));
    Q_ASSERT_X(member, "DDX_Control", "no control of this kind with this id");
}
