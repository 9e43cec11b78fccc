/*
 * Turns a symbol into a picture: the icon theme is asked first by name, and a QPainter drawing
 * takes over when it yields nothing. The drawing helpers share one 100-unit square and set their
 * own pen and brush, so drawnPixmap only scales the painter and picks a helper. An icon goes
 * through that choice once per size. The theme settings are process-wide QIcon state, so
 * useAdwaitaTheme has to run before a lookup that should see them.
 */
#include "app/SymbolImage.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QStringList>

namespace ondrik {

namespace {

// The drawings use a 100 × 100 canvas, scaled to the size asked for.
constexpr qreal canvas = 100.0;

QPen whiteStroke(qreal width) {
    return {Qt::white, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin};
}

// Two pill outlines, each 30 by 18 before scaling; the corner radius of 9 is half the height, so
// the ends are half circles. They span -26 to 4 and -4 to 26, overlapping by 8 around the centre
// like interlocked links. scale changes the geometry only; the pen keeps its width.
void drawChain(QPainter& painter, const QPen& pen, QPointF centre, qreal scale) {
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Without the save and restore, the shift and rotation would carry over to the badge that
    // drawLinkBadgePlus paints next.
    painter.save();
    painter.translate(centre);
    // Qt's y axis points down, so a negative angle turns counterclockwise and the chain rises to
    // the right.
    painter.rotate(-45);
    painter.drawRoundedRect(QRectF(-26 * scale, -9 * scale, 30 * scale, 18 * scale), 9 * scale,
                            9 * scale);
    painter.drawRoundedRect(QRectF(-4 * scale, -9 * scale, 30 * scale, 18 * scale), 9 * scale,
                            9 * scale);
    painter.restore();
}

void drawLinkCircle(QPainter& painter, const QColor& color) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 92, 92));
    drawChain(painter, whiteStroke(7), {50, 50}, 1.0);
}

void drawLinkBadgePlus(QPainter& painter, const QColor& color) {
    // No disc lies behind this chain, so it takes the symbol's colour instead of white, and it
    // sits up and left of the middle to leave room for the badge.
    drawChain(painter, QPen(color, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin), {40, 48}, 1.2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(58, 58, 38, 38));
    painter.setPen(whiteStroke(6));
    // The badge spans 58 to 96, so its centre is 77; both strokes reach 10 units to either side of
    // it.
    painter.drawLine(QPointF(77, 67), QPointF(77, 87));
    painter.drawLine(QPointF(67, 77), QPointF(87, 77));
}

void drawWarningTriangle(QPainter& painter, const QColor& color) {
    QPainterPath triangle;
    triangle.addPolygon(QPolygonF({QPointF(50, 6), QPointF(96, 90), QPointF(4, 90)}));
    triangle.closeSubpath();
    // The outline has the fill's colour, so its round joins soften the corners. It adds 3 units
    // outside the path: the base at 90 ends at 93, still on the canvas.
    painter.setPen(QPen(color, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(color);
    painter.drawPath(triangle);
    painter.setPen(whiteStroke(10));
    painter.drawLine(QPointF(50, 34), QPointF(50, 60));
    // A point drawn with a round cap becomes a dot as wide as the pen, here 10 units.
    painter.drawPoint(QPointF(50, 76));
}

void drawArrowDownCircle(QPainter& painter, const QColor& color) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 92, 92));
    painter.setPen(whiteStroke(9));
    painter.drawLine(QPointF(50, 24), QPointF(50, 74));
    // The middle point is the lower end of the shaft, so head and shaft meet at the tip.
    painter.drawPolyline(QPolygonF({QPointF(30, 54), QPointF(50, 74), QPointF(70, 54)}));
}

void drawCheckmarkCircle(QPainter& painter, const QColor& color) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 92, 92));
    painter.setPen(whiteStroke(9));
    painter.drawPolyline(QPolygonF({QPointF(28, 52), QPointF(44, 68), QPointF(73, 35)}));
}

void drawCompass(QPainter& painter, const QColor& color) {
    painter.setPen(QPen(color, 7));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(6, 6, 88, 88));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // The two needle halves share the edge from (44, 44) to (56, 56) and point in opposite
    // directions; the lighter shade tells them apart.
    painter.drawPolygon(QPolygonF({QPointF(70, 30), QPointF(56, 56), QPointF(44, 44)}));
    painter.setBrush(color.lighter(160));
    painter.drawPolygon(QPolygonF({QPointF(30, 70), QPointF(44, 44), QPointF(56, 56)}));
}

// A new QPixmap has undefined contents, so it must be filled before something is painted that
// leaves parts uncovered.
QPixmap transparentPixmap(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

void SymbolImage::useAdwaitaTheme() {
    // This replaces Qt's default search list instead of adding to it; the last entry lies in the
    // resources compiled into the program.
    QIcon::setThemeSearchPaths({QStringLiteral("/usr/share/icons"),
                                QStringLiteral("/usr/local/share/icons"),
                                QStringLiteral(":/icons")});
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
}

QString SymbolImage::themeIconName(Symbol symbol) {
    // There is no default case, so a compiler can warn when a new enumerator has no name here.
    switch (symbol) {
    case Symbol::connected:
        return QStringLiteral("network-transmit-receive");
    case Symbol::notConnected:
        return QStringLiteral("network-offline");
    case Symbol::warning:
        return QStringLiteral("dialog-warning");
    case Symbol::updateAvailable:
        return QStringLiteral("software-update-available");
    case Symbol::upToDate:
        return QStringLiteral("emblem-default");
    case Symbol::webBrowser:
        return QStringLiteral("web-browser");
    }
    return {};
}

QPixmap SymbolImage::pixmap(Symbol symbol, const QColor& color, int size) {
    // The theme's pictures already carry the colour of their meaning, so the
    // colour only paints the stand-in.
    const QPixmap themed = QIcon::fromTheme(themeIconName(symbol)).pixmap(size, size);
    // A name the theme lacks gives a null pixmap. QIcon may also return a picture smaller than
    // size; that still counts as found and is not redrawn.
    return themed.isNull() ? drawnPixmap(symbol, color, size) : themed;
}

QPixmap SymbolImage::drawnPixmap(Symbol symbol, const QColor& color, int size) {
    QPixmap drawn = transparentPixmap(size);
    QPainter painter(&drawn);
    painter.setRenderHint(QPainter::Antialiasing);
    // canvas is a floating-point value, so this is no integer division: at size 32 the factor is
    // 0.32, and a circle from 4 to 96 covers 1.28 to 30.72 pixels.
    painter.scale(size / canvas, size / canvas);
    switch (symbol) {
    case Symbol::connected:
        drawLinkCircle(painter, color);
        break;
    case Symbol::notConnected:
        drawLinkBadgePlus(painter, color);
        break;
    case Symbol::warning:
        drawWarningTriangle(painter, color);
        break;
    case Symbol::updateAvailable:
        drawArrowDownCircle(painter, color);
        break;
    case Symbol::upToDate:
        drawCheckmarkCircle(painter, color);
        break;
    case Symbol::webBrowser:
        drawCompass(painter, color);
        break;
    }
    return drawn;
}

QIcon SymbolImage::icon(Symbol symbol, const QColor& color) {
    QIcon icon;
    // Each size is looked up separately, so one icon can mix theme pictures with drawn ones when
    // the theme has only some sizes.
    for (const int size : {16, 22, 32, 48, 64}) {
        icon.addPixmap(pixmap(symbol, color, size));
    }
    return icon;
}

namespace SymbolColor {

// The system palette's green, orange and blue of the desktop the window was
// drawn for; Qt has no named equivalents.
QColor green() {
    return {0x34, 0xC7, 0x59};
}
QColor orange() {
    return {0xFF, 0x95, 0x00};
}
QColor blue() {
    return {0x00, 0x7A, 0xFF};
}

} // namespace SymbolColor

} // namespace ondrik
