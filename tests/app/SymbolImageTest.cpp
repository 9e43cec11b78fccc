#include "app/SymbolImage.h"

#include "app/OffscreenApplication.h"

#include <QImage>
#include <gtest/gtest.h>

namespace ondrik {
namespace {

using testing::offscreenApplication;

struct SymbolCase {
    Symbol symbol;
    const char* themeIcon;
};

const SymbolCase symbols[] = {
    {Symbol::connected, "network-transmit-receive"},
    {Symbol::notConnected, "network-offline"},
    {Symbol::warning, "dialog-warning"},
    {Symbol::updateAvailable, "software-update-available"},
    {Symbol::upToDate, "emblem-default"},
    {Symbol::webBrowser, "web-browser"},
};

// Looks for one fully opaque pixel of exactly this colour. Blended pixels at smooth edges do not
// match, so a solid area is needed. Alpha is compared separately because QColor::rgb() leaves it
// out.
bool hasPixelOf(const QPixmap& pixmap, const QColor& color) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).rgb() == color.rgb() &&
                image.pixelColor(x, y).alpha() == 255) {
                return true;
            }
        }
    }
    return false;
}

TEST(SymbolImageTest, EverySymbolHasAThemeIconAndAPicture) {
    offscreenApplication();
    for (const SymbolCase& test : symbols) {
        SCOPED_TRACE(test.themeIcon);
        EXPECT_EQ(SymbolImage::themeIconName(test.symbol), test.themeIcon);
        const QPixmap shown = SymbolImage::pixmap(test.symbol, SymbolColor::green(), 44);
        EXPECT_EQ(shown.size(), QSize(44, 44));
        EXPECT_FALSE(SymbolImage::icon(test.symbol, SymbolColor::blue()).isNull());
    }
}

TEST(SymbolImageTest, TheDrawnStandInUsesTheColourAskedFor) {
    offscreenApplication();
    for (const SymbolCase& test : symbols) {
        SCOPED_TRACE(test.themeIcon);
        // Calls the drawing directly, since pixmap() may return a theme icon instead.
        const QPixmap drawn = SymbolImage::drawnPixmap(test.symbol, SymbolColor::orange(), 44);
        EXPECT_EQ(drawn.size(), QSize(44, 44));
        EXPECT_TRUE(hasPixelOf(drawn, SymbolColor::orange()));
    }
}

TEST(SymbolImageTest, WithoutATheme_TheStandInIsShown) {
    offscreenApplication();
    QIcon::setThemeName(QStringLiteral("no-such-theme"));
    QIcon::setFallbackThemeName(QStringLiteral("no-such-theme"));
    const QPixmap shown = SymbolImage::pixmap(Symbol::upToDate, SymbolColor::green(), 32);
    // Restores the theme before the comparison, so later tests get it back even when this one
    // fails. The picture under test was already taken.
    SymbolImage::useAdwaitaTheme();
    EXPECT_EQ(shown.toImage(),
              SymbolImage::drawnPixmap(Symbol::upToDate, SymbolColor::green(), 32).toImage());
}

} // namespace
} // namespace ondrik
