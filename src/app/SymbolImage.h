#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace ondrik {

// The window's six symbols. Each has a freedesktop icon name; when the icon
// theme lacks it, a picture drawn here stands in, so no image is ever missing.
enum class Symbol {
    connected,
    notConnected,
    warning,
    updateAvailable,
    upToDate,
    webBrowser,
};

class SymbolImage {
public:
    // Searches the system's icon folders and uses Adwaita, whatever the
    // desktop session says, so the window looks the same everywhere.
    static void useAdwaitaTheme();

    static QString themeIconName(Symbol symbol);

    // The theme's icon, or the stand-in drawn in color; never null.
    static QPixmap pixmap(Symbol symbol, const QColor& color, int size);
    static QPixmap drawnPixmap(Symbol symbol, const QColor& color, int size);
    static QIcon icon(Symbol symbol, const QColor& color);
};

// The standard colours the window uses for its symbols and the error banner.
namespace SymbolColor {
QColor green();
QColor orange();
QColor blue();
} // namespace SymbolColor

} // namespace ondrik
