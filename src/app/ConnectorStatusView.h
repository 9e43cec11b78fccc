#pragma once

#include "app/ConnectorViewModel.h"

#include <QWidget>

class QCheckBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QShowEvent;

namespace ondrik {

// The status window's content. It keeps no state of its own: every change the
// model announces redraws it from the model, and every control only forwards
// to the model.
class ConnectorStatusView : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 440;
    static constexpr int minimumHeight = 340;
    static constexpr int idealWidth = 560;
    static constexpr int idealHeight = 620;

    explicit ConnectorStatusView(ConnectorViewModel& model, QWidget* parent = nullptr);

    QSize sizeHint() const override;

signals:
    // Each time the content is shown; the application starts the model on it.
    void appeared();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeContent();
    QLayout* makeHeader();
    QWidget* makeDetailsBox();
    QWidget* makeUpdatesBox();
    QWidget* makeUpdateStatusLine();
    QLayout* makeUpdateButtons();
    QWidget* makeErrorBanner();
    QWidget* makeFooter();

    void redraw();
    void redrawHeader();
    void redrawDetails();
    void redrawUpdates();
    void redrawErrorBanner();

    ConnectorViewModel& model_;
    QLabel* headerImage_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* connectionValue_ = nullptr;
    QLabel* gnupgValue_ = nullptr;
    QLabel* gpgmeValue_ = nullptr;
    QCheckBox* openAtLogin_ = nullptr;
    QLabel* updateStatusImage_ = nullptr;
    QProgressBar* updateProgress_ = nullptr;
    QLabel* updateStatusText_ = nullptr;
    QPushButton* checkButton_ = nullptr;
    QPushButton* downloadButton_ = nullptr;
    QPushButton* releaseNotesButton_ = nullptr;
    QFrame* errorBanner_ = nullptr;
    QLabel* errorMessage_ = nullptr;
};

} // namespace ondrik
