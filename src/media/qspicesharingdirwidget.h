#pragma once

#include <QDialog>
#include <QScopedPointer>
#include <QString>

class QCheckBox;
class QLineEdit;
class QSettings;

// The "Folder redirection" dialog: the folder to share and, for SPICE, the
// read-only choice. The last choice and the geometry are kept in the
// viewer's INI file (group "SharingDir"). GUI thread.
class QSpiceSharingDirWidget : public QDialog
{
    Q_OBJECT
public:
    QSpiceSharingDirWidget(const QString& initialFolder, bool showReadOnly, QWidget* parent = nullptr);
    ~QSpiceSharingDirWidget() override;

signals:
    // The user accepted an existing folder, or none (an empty path).
    void directoryShared(const QString& path, bool readOnly);
    void errMsg(const QString& text);

private:
    void onAcceptClicked();
    void onRejectClicked();
    void onBrowseClicked();

    QScopedPointer<QSettings> settings;
    QLineEdit* folderEdit;
    QCheckBox* readOnlyBox;
};
