// Dialog templates as data, and the builder that makes Qt widgets from them.
//
// A template lists its controls in creation order, which is also the order of
// the keyboard focus among the tab stops. Geometry is in dialog units of the
// dialog font, so the layout keeps its proportions whatever font the desktop
// gives us.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QString>
#include <span>
#include <vector>

class QDialog;
class QWidget;

namespace morvane::dlg {

enum class Kind { PushButton, ComboBox, Edit, CheckBox, Static, GroupBox, ListView, Icon };

// Control styles, one for each window style a control of the templates
// carries (the system's name beside it). Ours, not the system's values:
// windows.h defines those names as macros, and their values overlap from
// one kind of control to the next, where these are bits of one set.
enum Style : unsigned {
    TabStop = 1u << 0,          // WS_TABSTOP
    Group = 1u << 1,            // WS_GROUP
    VScroll = 1u << 2,          // WS_VSCROLL
    Border = 1u << 3,           // WS_BORDER
    ClientEdge = 1u << 4,       // WS_EX_CLIENTEDGE
    PushButtonStyle = 1u << 5,  // BS_PUSHBUTTON
    DefPushButton = 1u << 6,    // BS_DEFPUSHBUTTON
    AutoCheckBox = 1u << 7,     // BS_AUTOCHECKBOX
    GroupBoxStyle = 1u << 8,    // BS_GROUPBOX
    DropDown = 1u << 9,         // CBS_DROPDOWN
    ReadOnly = 1u << 10,        // ES_READONLY
    Number = 1u << 11,          // ES_NUMBER
    AutoHScroll = 1u << 12,     // ES_AUTOHSCROLL
    Left = 1u << 13,            // SS_LEFT
    Sunken = 1u << 14,          // SS_SUNKEN
    IconStyle = 1u << 15,       // SS_ICON
    NoPrefix = 1u << 16,        // SS_NOPREFIX
    Report = 1u << 17,          // LVS_REPORT
    AlignLeft = 1u << 18,       // LVS_ALIGNLEFT
    NoSortHeader = 1u << 19,    // LVS_NOSORTHEADER
};

struct ControlTemplate {
    int id;  // IDC_STATIC (-1) for controls nobody addresses
    Kind kind;
    const char* text;  // UTF-8; for an icon control, the icon's resource id in text form
    int x, y, cx, cy;  // dialog units
    unsigned style;
};

struct DialogTemplate {
    int id;
    const char* caption;  // UTF-8
    int cx, cy;           // dialog units
    std::span<const ControlTemplate> controls;
};

const DialogTemplate& MainDialogTemplate();  // template 102
const DialogTemplate& InfoDialogTemplate();  // template 100

// Dialog base units of a font: the average width of its letters and its
// height, in pixels. A horizontal dialog unit is a quarter of the first, a
// vertical unit an eighth of the second.
struct DialogUnits {
    int baseX = 0;
    int baseY = 0;

    static DialogUnits ForFont(const QFont& font);
    int ToPixelsX(int du) const;
    int ToPixelsY(int du) const;
    QRect ToPixels(int x, int y, int cx, int cy) const;
};

// Makes the controls of `tmpl` as children of `dialog`, in template order,
// sets the dialog's caption and fixed size, and chains the tab stops in
// template order. Every control carries its id in the property "controlId".
// Returns the controls in template order.
std::vector<QWidget*> BuildDialog(QDialog& dialog, const DialogTemplate& tmpl);

// The dialog font: the platform's standard interface font, standing in for
// the 8-point "MS Shell Dlg" of the templates.
QFont DialogFont();

}  // namespace morvane::dlg
