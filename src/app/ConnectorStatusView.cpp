/*
 * Builds the content of the connector's status window once, then keeps it in step with the view
 * model. The constructor lays out a scrolling column above a fixed footer, keeps pointers to the
 * widgets that change, connects the model's change signals to redraw() and calls it once for the
 * first state. Clicks travel the other way, as plain calls on the model, and their effect comes
 * back through those signals. The free helpers make labels in a few styles and turn model values
 * into display text. Widgets are created without a parent and get their owner when a layout or the
 * scroll area takes them in.
 */
#include "app/ConnectorStatusView.h"

#include "app/SymbolImage.h"
#include "platform/Strings.h"
#include "protocol/ProtocolVersions.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>
#include <variant>

namespace ondrik {

namespace {

constexpr int headerImageSize = 44;
constexpr int statusImageSize = 16;
constexpr int titlePixelSize = 17;
constexpr int captionPixelSize = 10;
// Name of the dynamic property in which addRow leaves a row's label and from which setRowValue
// reads it back. A value label made any other way has no such property, and its accessible name
// would begin with a bare colon.
constexpr const char* rowLabelProperty = "rowLabel";

QString text(const char* key, const char* english) {
    return QString::fromStdString(Strings::localized(key, english));
}

// Texts whose English wording is their own key.
QString text(const char* english) {
    // Rewording a text passed here changes its lookup key as well, so its translations must be
    // filed under the new wording.
    return text(english, english);
}

// For text that arrives at run time and is shown untranslated, such as versions and error
// messages; the bytes are read as UTF-8.
QString dynamic(const std::string& value) {
    return QString::fromStdString(value);
}

// Labels wrap only between words, so a long path or token in an error would
// widen the whole window; invisible break opportunities let it wrap anywhere.
QString wrappable(const std::string& value) {
    // The most UTF-16 units in a row without white space before a break is offered. Hyphens and
    // slashes do not restart the count, only white space does.
    constexpr int longestUnbroken = 24;
    const QString text = dynamic(value);
    QString result;
    int run = 0;
    for (const QChar character : text) {
        run = character.isSpace() ? 0 : run + 1;
        // The break goes in before the character that would exceed the limit, and that character
        // counts as the first of the next run. A path of 60 characters without spaces gets breaks
        // before its 25th and 49th characters; one of exactly 24 gets none.
        if (run > longestUnbroken) {
            result += QChar(0x200B);
            run = 1;
        }
        result += character;
    }
    return result;
}

// The spoken banner puts its own full stop after the message, which usually ends with one.
QString withoutFullStop(const std::string& message) {
    // Trimmed first, because a trailing space or line end would hide the full stop from the loop.
    // "Not found... " becomes "Not found"; a message of nothing but dots becomes empty, which also
    // ends the loop.
    QString text = dynamic(message).trimmed();
    while (text.endsWith(QLatin1Char('.'))) {
        text.chop(1);
    }
    return text;
}

// The hint stands here alone for the visible label and again inside the format below for the
// spoken banner, so a change of wording has to be made in both.
const char* const bannerHint = "If you installed or upgraded GnuPG while this connector was open, "
                               "quit and reopen the connector.";
const char* const bannerAccessibleFormat =
    "Connector error: %@. If you installed or upgraded GnuPG while this connector was open, "
    "quit and reopen the connector.";

// Sets the colour under both roles a widget may draw its text with, in every colour group. The
// rest of the widget's palette is kept, because the change is made on a copy of it.
void paint(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The muted colour comes from the widget's own palette at the time of the call and is then stored
// as a fixed colour.
void makeSecondary(QWidget* widget) {
    paint(widget, widget->palette().color(QPalette::PlaceholderText));
}

void makeCaption(QWidget* widget) {
    QFont font = widget->font();
    font.setPixelSize(captionPixelSize);
    widget->setFont(font);
    makeSecondary(widget);
}

// Takes all the width it is offered and wraps inside it, so a longer text makes the label taller
// and not the window wider.
QLabel* wrappingLabel(const QString& objectName) {
    auto* label = new QLabel;
    label->setObjectName(objectName);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

// The text can be copied with the mouse or the keyboard. Used for values and errors a user may
// want to quote.
QLabel* selectableLabel(const QString& objectName) {
    QLabel* label = wrappingLabel(objectName);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QLabel* symbolLabel(const QString& objectName) {
    auto* label = new QLabel;
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QGridLayout* detailsGrid(int rowSpacing) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(rowSpacing);
    // Spare width goes to the value column; the label column stays as wide as its longest label.
    grid->setColumnStretch(1, 1);
    return grid;
}

// One label and one selectable value; the value carries the label for screen
// readers, so the row is read as one.
QLabel* addRow(QGridLayout* grid, const QString& objectName, const QString& label) {
    // An empty QGridLayout already reports one row, so the first pair lands in row 1 and row 0
    // stays empty. Every call then appends below the last: the four rows of the details box take
    // rows 1 to 4.
    const int row = grid->rowCount();
    auto* name = new QLabel(label);
    name->setObjectName(objectName + QStringLiteral("Label"));
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    makeSecondary(name);
    QLabel* value = selectableLabel(objectName + QStringLiteral("Value"));
    value->setProperty(rowLabelProperty, label);
    grid->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(value, row, 1);
    return value;
}

// Use this instead of setText for labels made by addRow: it keeps the accessible name in step with
// the visible text, for example "Connection: Ready". A plain setText would leave screen readers
// with the previous value.
void setRowValue(QLabel* value, const QString& text) {
    value->setText(text);
    value->setAccessibleName(value->property(rowLabelProperty).toString() + QStringLiteral(": ") +
                             text);
}

QString versionOrNotDetected(const std::optional<std::string>& version) {
    return version ? wrappable(*version) : text("connector.status.not_detected", "Not detected");
}

// A bundle without a version shows a dash, and a missing or empty build number drops the brackets.
// Version "2.1" with build "87" gives "2.1 (87)". The two parts are wrapped separately, so the
// space between them remains the natural place to break.
QString connectorVersionText(const BundleInfo& bundle) {
    QString version = wrappable(bundle.string(BundleInfo::versionKey).value_or("\u2014"));
    const auto build = bundle.string(BundleInfo::buildNumberKey);
    if (build && !build->empty()) {
        version += QStringLiteral(" (") + wrappable(*build) + QStringLiteral(")");
    }
    return version;
}

// The range this build speaks, not what was agreed with a client. Both ends are written even when
// they are equal, so a range from 2 to 2 reads "2–2".
QString protocolVersionText() {
    return QString::number(ProtocolVersions::minimum) + QChar(0x2013) +
           QString::number(ProtocolVersions::maximum);
}

bool isChecking(const ConnectorUpdateStatus& status) {
    return std::holds_alternative<ConnectorUpdateStatus::Checking>(status.value);
}

// How one update state looks in the status line. Without a symbol the image is hidden; an invalid
// colour, which a default QColor is, leaves the text in the view's normal colour.
struct StatusLine {
    std::optional<Symbol> symbol;
    QColor color;
    QString text;
    bool selectable = false;
};

// The status holds one alternative at a time, so the order of the tests does not matter. A state
// not tested for falls through to the last return, so a new alternative would read as "not
// checked" until it gets a branch here. The muted colour is passed in because a free function has
// no palette to ask.
StatusLine statusLine(const ConnectorUpdateStatus& status, const QColor& secondary) {
    using Status = ConnectorUpdateStatus;
    if (const auto* available = std::get_if<Status::Available>(&status.value)) {
        return {Symbol::updateAvailable, SymbolColor::blue(),
                text("connector.update.available_format", "Connector %@ is available.")
                    .replace(QStringLiteral("%@"), wrappable(available->version))};
    }
    if (std::holds_alternative<Status::ManualOnly>(status.value)) {
        return {Symbol::webBrowser, secondary,
                text("connector.update.manual_only",
                     "Signed update checks are unavailable in this build. Use the official "
                     "Ondrik download page.")};
    }
    if (std::holds_alternative<Status::UpToDate>(status.value)) {
        return {Symbol::upToDate, SymbolColor::green(),
                text("connector.update.current", "This connector is up to date.")};
    }
    if (const auto* failed = std::get_if<Status::Failed>(&status.value)) {
        // The failure text comes from the model, so it may hold long paths and is made wrappable.
        // It is also the one status line whose text can be selected.
        return {Symbol::warning, SymbolColor::orange(), wrappable(failed->message), true};
    }
    if (isChecking(status)) {
        return {std::nullopt, QColor(),
                text("connector.update.checking", "Checking for updates\u2026")};
    }
    return {std::nullopt, secondary,
            text("connector.update.not_checked", "Updates are checked only when you ask.")};
}

} // namespace

ConnectorStatusView::ConnectorStatusView(ConnectorViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("connectorStatusView"));
    setMinimumSize(minimumWidth, minimumHeight);

    auto* scrollArea = new QScrollArea;
    scrollArea->setObjectName(QStringLiteral("scrollArea"));
    // The content follows the width of the viewport. With the horizontal scroll bar switched off
    // below, anything wider would be cut off, which is why the labels wrap and long tokens pass
    // through wrappable().
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always shown, so the viewport keeps its width and the text does not wrap anew when the error
    // banner appears and makes the content taller.
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollArea->setWidget(makeContent());

    auto* divider = new QFrame;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The scroll area takes all spare height; the divider and the footer stay at the bottom edge
    // and do not scroll away.
    layout->addWidget(scrollArea, 1);
    layout->addWidget(divider);
    layout->addWidget(makeFooter());

    // Any change redraws everything, so no signal needs a handler of its own. The loop works
    // because the signals share one signature; a signal with arguments would need its own
    // connect().
    for (const auto signal :
         {&ConnectorViewModel::isServingChanged, &ConnectorViewModel::versionsChanged,
          &ConnectorViewModel::errorMessageChanged, &ConnectorViewModel::updateStatusChanged,
          &ConnectorViewModel::launchAtLoginChanged}) {
        connect(&model_, signal, this, &ConnectorStatusView::redraw);
    }
    // Signals report later changes only, so the state the model already has is drawn here. This
    // has to come after makeContent() and makeFooter(), since redraw() uses the widget pointers
    // they set.
    redraw();
}

QSize ConnectorStatusView::sizeHint() const {
    return {idealWidth, idealHeight};
}

void ConnectorStatusView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as a minimised window being
    // restored, and are not reported. Hiding the view and showing it again from the program does
    // emit the signal again, so a receiver must cope with more than one.
    if (!event->spontaneous()) {
        emit appeared();
    }
}

QWidget* ConnectorStatusView::makeContent() {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(24);
    column->addLayout(makeHeader());
    column->addWidget(makeDetailsBox());

    openAtLogin_ = new QCheckBox(text("Open at login"));
    openAtLogin_->setObjectName(QStringLiteral("openAtLoginSwitch"));
    openAtLogin_->setToolTip(
        text("Keeps your system GPG keyring available to Ondrik after you sign in."));
    // clicked, not toggled: only the user's change goes to the model, which
    // then tells the switch the real state.
    connect(openAtLogin_, &QCheckBox::clicked, this,
            [this](bool checked) { model_.setLaunchAtLogin(checked); });
    column->addWidget(openAtLogin_, 0, Qt::AlignLeft);

    column->addWidget(makeUpdatesBox());
    column->addWidget(makeErrorBanner());
    // Takes up the height left over, so the sections stay together at the top of a tall window.
    column->addStretch(1);
    return content;
}

QLayout* ConnectorStatusView::makeHeader() {
    headerImage_ = symbolLabel(QStringLiteral("headerImage"));
    headerImage_->setFixedSize(headerImageSize, headerImageSize);
    // The image is decoration for screen readers: the subtitle says the same state in words.
    headerImage_->setAccessibleName(QString());
    headerImage_->setFocusPolicy(Qt::NoFocus);

    auto* title = new QLabel(text("Ondrik GPG Connector"));
    title->setObjectName(QStringLiteral("title"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(titlePixelSize);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);

    subtitle_ = wrappingLabel(QStringLiteral("subtitle"));
    makeSecondary(subtitle_);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(title);
    titles->addWidget(subtitle_);

    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(headerImage_, 0, Qt::AlignTop);
    header->addLayout(titles, 1);
    // Finds the titles among the header's items, so it has no effect unless addLayout() has run
    // before it.
    header->setAlignment(titles, Qt::AlignTop);
    return header;
}

QWidget* ConnectorStatusView::makeDetailsBox() {
    auto* box = new QGroupBox;
    box->setObjectName(QStringLiteral("detailsBox"));
    QGridLayout* grid = detailsGrid(12);
    connectionValue_ = addRow(grid, QStringLiteral("connection"),
                              text("connector.field.connection", "Connection"));
    gnupgValue_ = addRow(grid, QStringLiteral("gnupg"), text("connector.field.gnupg", "GnuPG"));
    gpgmeValue_ = addRow(grid, QStringLiteral("gpgme"), text("connector.field.gpgme", "GPGME"));
    // The transport does not change while the program runs, so its label is filled in once here
    // and not kept. The other three rows are members because redrawDetails() rewrites them.
    QLabel* transport =
        addRow(grid, QStringLiteral("transport"), text("connector.field.transport", "Transport"));
    box->setLayout(grid);
    setRowValue(transport, text("connector.transport.signed_client_socket",
                                "Private Unix socket, signed clients only"));
    return box;
}

QWidget* ConnectorStatusView::makeUpdatesBox() {
    auto* box = new QGroupBox(text("connector.update.section", "Updates"));
    box->setObjectName(QStringLiteral("updatesBox"));
    auto* column = new QVBoxLayout(box);
    column->setSpacing(12);

    QGridLayout* grid = detailsGrid(8);
    QLabel* connectorVersion =
        addRow(grid, QStringLiteral("connectorVersion"),
               text("connector.field.connector_version", "Connector version"));
    QLabel* protocolVersion = addRow(grid, QStringLiteral("protocolVersion"),
                                     text("connector.field.protocol_version", "Protocol version"));
    column->addLayout(grid);
    // Both versions describe this build and cannot change while it runs, so redrawUpdates() leaves
    // these rows alone.
    setRowValue(connectorVersion, connectorVersionText(model_.bundle()));
    setRowValue(protocolVersion, protocolVersionText());

    column->addWidget(makeUpdateStatusLine());
    column->addLayout(makeUpdateButtons());
    return box;
}

// The image and the progress bar share the place before the text. At most one of them is visible,
// because the checking state has no symbol and is the only state that shows the bar.
QWidget* ConnectorStatusView::makeUpdateStatusLine() {
    auto* line = new QWidget;
    line->setObjectName(QStringLiteral("updateStatusLine"));
    updateStatusImage_ = symbolLabel(QStringLiteral("updateStatusImage"));
    updateStatusImage_->setFixedSize(statusImageSize, statusImageSize);
    updateProgress_ = new QProgressBar;
    updateProgress_->setObjectName(QStringLiteral("updateProgress"));
    // No range: an indeterminate indicator, kept small like a spinner.
    updateProgress_->setRange(0, 0);
    updateProgress_->setTextVisible(false);
    updateProgress_->setFixedSize(48, statusImageSize);
    updateStatusText_ = wrappingLabel(QStringLiteral("updateStatusText"));

    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(updateStatusImage_, 0, Qt::AlignVCenter);
    row->addWidget(updateProgress_, 0, Qt::AlignVCenter);
    row->addWidget(updateStatusText_, 1, Qt::AlignVCenter);
    return line;
}

// The buttons only pass the click to the model. Which of them are visible or enabled is decided in
// redrawUpdates(), from the update status.
QLayout* ConnectorStatusView::makeUpdateButtons() {
    checkButton_ = new QPushButton(text("connector.update.check", "Check for Updates"));
    checkButton_->setObjectName(QStringLiteral("checkForUpdatesButton"));
    connect(checkButton_, &QPushButton::clicked, this, [this] { model_.checkForUpdates(); });
    downloadButton_ = new QPushButton(text("connector.update.open_download", "Open Download Page"));
    downloadButton_->setObjectName(QStringLiteral("openDownloadPageButton"));
    connect(downloadButton_, &QPushButton::clicked, this, [this] { model_.openDownloadPage(); });
    releaseNotesButton_ = new QPushButton(text("connector.update.release_notes", "Release Notes"));
    releaseNotesButton_->setObjectName(QStringLiteral("releaseNotesButton"));
    connect(releaseNotesButton_, &QPushButton::clicked, this,
            [this] { model_.openReleaseNotes(); });

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(checkButton_, 0, Qt::AlignVCenter);
    row->addWidget(downloadButton_, 0, Qt::AlignVCenter);
    row->addWidget(releaseNotesButton_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return row;
}

QWidget* ConnectorStatusView::makeErrorBanner() {
    errorBanner_ = new QFrame;
    errorBanner_->setObjectName(QStringLiteral("errorBanner"));
    QColor background = SymbolColor::orange();
    background.setAlphaF(0.1F);
    // The selector names the object, because QLabel is itself a QFrame and a plain QFrame rule
    // would also paint a background behind each label inside. It must match the object name set
    // above. HexArgb keeps the alpha; the default format of name() would drop it and give solid
    // orange.
    errorBanner_->setStyleSheet(QStringLiteral("QFrame#errorBanner { background-color: %1; "
                                               "border-radius: 10px; }")
                                    .arg(background.name(QColor::HexArgb)));
    // A frame takes no focus by default. This lets keyboard users reach the banner, whose
    // accessible name then carries the message and the hint together.
    errorBanner_->setFocusPolicy(Qt::TabFocus);

    auto* image = symbolLabel(QStringLiteral("errorBannerImage"));
    image->setPixmap(SymbolImage::pixmap(Symbol::warning, SymbolColor::orange(), statusImageSize));
    image->setFixedSize(statusImageSize, statusImageSize);

    errorMessage_ = selectableLabel(QStringLiteral("errorMessage"));
    paint(errorMessage_, SymbolColor::orange());
    QLabel* hint = wrappingLabel(QStringLiteral("errorHint"));
    hint->setText(text(bannerHint));
    makeCaption(hint);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    texts->addWidget(errorMessage_);
    texts->addWidget(hint);

    auto* row = new QHBoxLayout(errorBanner_);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(10);
    row->addWidget(image, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    return errorBanner_;
}

QWidget* ConnectorStatusView::makeFooter() {
    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("footer"));
    // The bar behind the footer: the palette's button face, a shade off the
    // window background, as toolbars and status bars use.
    footer->setBackgroundRole(QPalette::Button);
    // A child widget does not fill its own background by default, so without this the role set
    // above would not show.
    footer->setAutoFillBackground(true);

    QLabel* note = wrappingLabel(QStringLiteral("footerNote"));
    note->setText(text("Private keys and passphrases never leave GnuPG."));
    makeCaption(note);

    auto* refresh = new QPushButton(text("Refresh"));
    refresh->setObjectName(QStringLiteral("refreshButton"));
    // Works from anywhere in the active window, whichever widget has the focus.
    refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    refresh->setAccessibleDescription(text("Rechecks GnuPG availability and version information"));
    connect(refresh, &QPushButton::clicked, this, [this] { model_.refresh(); });

    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);
    row->addWidget(note, 1, Qt::AlignVCenter);
    row->addWidget(refresh, 0, Qt::AlignVCenter);
    return footer;
}

// Reads everything anew from the model and keeps no state between calls, so it may run at any time
// and any number of times once the widgets exist.
void ConnectorStatusView::redraw() {
    redrawHeader();
    redrawDetails();
    // setChecked() does not emit clicked, so showing the model's value here does not send it back
    // to the model. If a requested change did not take hold, this puts the box back to the real
    // setting.
    openAtLogin_->setChecked(model_.launchAtLogin());
    redrawUpdates();
    redrawErrorBanner();
}

void ConnectorStatusView::redrawHeader() {
    const bool serving = model_.isServing();
    headerImage_->setPixmap(SymbolImage::pixmap(
        serving ? Symbol::connected : Symbol::notConnected,
        serving ? SymbolColor::green() : SymbolColor::orange(), headerImageSize));
    // Being served by another process still counts as ready, with the same green symbol; only the
    // subtitle tells the two cases apart.
    if (serving && model_.isServedElsewhere()) {
        subtitle_->setText(text("System GPG is securely available to Ondrik. The connector's "
                                "background service serves it; this window shows its state."));
    } else {
        subtitle_->setText(serving ? text("System GPG is securely available to Ondrik.")
                                   : text("The connector is not ready."));
    }
}

void ConnectorStatusView::redrawDetails() {
    setRowValue(connectionValue_, model_.isServing()
                                      ? text("connector.status.ready", "Ready")
                                      : text("connector.status.unavailable", "Unavailable"));
    setRowValue(gnupgValue_, versionOrNotDetected(model_.gpgVersion()));
    setRowValue(gpgmeValue_, versionOrNotDetected(model_.gpgmeVersion()));
}

void ConnectorStatusView::redrawUpdates() {
    using Status = ConnectorUpdateStatus;
    const Status& status = model_.updateStatus();
    const StatusLine line = statusLine(status, palette().color(QPalette::PlaceholderText));
    updateStatusImage_->setVisible(line.symbol.has_value());
    if (line.symbol) {
        updateStatusImage_->setPixmap(
            SymbolImage::pixmap(*line.symbol, line.color, statusImageSize));
    }
    updateProgress_->setVisible(isChecking(status));
    updateStatusText_->setText(line.text);
    // Clears the colour of the previous state before a new one is painted. Without it, a check
    // started after a failure would stay orange, since the checking state brings no colour of its
    // own.
    updateStatusText_->setPalette(palette());
    if (line.color.isValid()) {
        paint(updateStatusText_, line.color);
    }
    updateStatusText_->setTextInteractionFlags(line.selectable ? Qt::TextSelectableByMouse |
                                                                     Qt::TextSelectableByKeyboard
                                                               : Qt::NoTextInteraction);

    const auto* available = std::get_if<Status::Available>(&status.value);
    // Disabled while a check runs, so the user cannot start a second one from here; every other
    // state allows a new check.
    checkButton_->setEnabled(!isChecking(status));
    // Offered when there is something to fetch, or when the download page is the only way to learn
    // of an update. Release notes need more: an available update that actually comes with them.
    downloadButton_->setVisible(available != nullptr ||
                                std::holds_alternative<Status::ManualOnly>(status.value));
    releaseNotesButton_->setVisible(available != nullptr && available->releaseNotes.has_value());
}

void ConnectorStatusView::redrawErrorBanner() {
    const auto& message = model_.errorMessage();
    errorBanner_->setVisible(message.has_value());
    // The hidden banner keeps its old text, which does no harm because a new message replaces it
    // in the same call that shows the banner again.
    if (!message) {
        return;
    }
    errorMessage_->setText(wrappable(*message));
    // The spoken name is built from the raw message, not the wrappable one, to keep the invisible
    // break characters out of it. "gpg was not found." is read as "Connector error: gpg was not
    // found." followed by the hint, with a single full stop between them.
    errorBanner_->setAccessibleName(
        text(bannerAccessibleFormat).replace(QStringLiteral("%@"), withoutFullStop(*message)));
}

} // namespace ondrik
