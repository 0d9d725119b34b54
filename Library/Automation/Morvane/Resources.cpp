/*
 * Maps resource ids to the info command's menu text and the main window's icon.
 */
#include <QString>

#include "AppIcon.h"
#include "Resource.h"

const char* LoadResourceString(int id) {
    switch (id) {
    case IDS_ABOUTBOX: return "&Info über Morvane...";
    default: return "";
    }
}

QIcon LoadIconResource(int id) {
    QIcon icon;
    // Only the main frame id has an icon; any other id gets an empty one.
    if (id != IDR_MAINFRAME) return icon;
    // Each size is added as a separate image of the same icon, read from the Qt resource path.
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/morvane/morvane-%1.png").arg(size), QSize(size, size));
    return icon;
}
