#pragma once

#include <QToolButton>

#include "ui/prettytoolbar.h"

// A button of the floating toolbar: an icon with its text below, with a white
// and a dark image pair and a highlighted image shown under the mouse.
class ToolbarButton : public QToolButton
{
    Q_OBJECT

public:
    explicit ToolbarButton(QWidget* parent);
    ToolbarButton(const QString& text, const QString& imageWhite, const QString& imageDark,
                  QWidget* parent);

    void setPathToImageWhiteSelected(const QString& path);
    void setPathToImageDarkSelected(const QString& path);
    void setSize(int width, int height);
    void setTheme(PrettyToolbar::Theme value);
    void setImages();
    void changeImageToSelected();
    void updateButtonMode(PrettyToolbar::PanelMode mode);
    void updateStyle();

    const QString& getCurrentImage() const { return currentImage; }
    const QString& getCurrentSelectedImage() const { return currentSelectedImage; }

protected:
    bool event(QEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void showImage(const QString& path);

    QString imageWhite;
    QString imageWhiteSelected;
    QString imageDark;
    QString imageDarkSelected;
    QString currentImage;
    QString currentSelectedImage;
    PrettyToolbar::Theme theme = PrettyToolbar::WhiteTheme;
    int paddingTop = 4;
    int paddingBottom = 4;
    int paddingLeft = 3;
    int paddingRight = 3;
    int buttonWidth = 0;
    int buttonHeight = 0;
};
