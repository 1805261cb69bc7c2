#pragma once

#include <QLabel>
#include <QPixmap>

// A picture label that keeps the last picture and shows it fitted into its size.
class LabelImage : public QLabel
{
    Q_OBJECT

public:
    explicit LabelImage(QWidget* parent = nullptr);

    // Keeps `pixmap` and shows it scaled into `size`; a null pixmap is ignored.
    void setPixmap(const QPixmap& pixmap, const QSize& size);
    // Forgets the picture.
    void clearPicture();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showScaled(const QSize& size);

    QPixmap keptPixmap;
    QPixmap shownPixmap;
};
