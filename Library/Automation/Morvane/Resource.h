// Resource ids of the Morvane dialog program: the two dialog templates, the
// icon, the string of the info command and the ids of the controls.
#pragma once

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_MORVANE_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;

// The info command's system command id. The window system keeps the low four
// bits of a system command for itself, so 0x0010 to 0x001F all mean it.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

inline constexpr int IDC_COMMAND = 1000;
inline constexpr int IDC_ADDRESS = 1001;
inline constexpr int IDC_DATA = 1002;
inline constexpr int IDC_CHECKSUM = 1003;
inline constexpr int IDC_BIT8 = 1004;  // 1004 to 1011: data bits 8 down to 1
inline constexpr int IDC_BIT1 = 1011;
inline constexpr int IDC_SEND_FRAME = 1012;
inline constexpr int IDC_DESCRIPTION = 1014;
inline constexpr int IDC_FRAMES = 1016;

// The text of a string resource, or an empty text for an id that has none.
const char* LoadResourceString(int id);
