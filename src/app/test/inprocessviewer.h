#pragma once

#include <QMessageBox>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "app/sessiontype.h"
#include "common/cli_settings.h"
#include "common/settingsmap.h"

class ViewerApplication;
class QSpiceMainChannel;

// The viewer's application object in the test's own process, set up the way
// the program's main() sets it up, with its settings and log in a private
// folder. One per process.
class InProcessViewer
{
public:
    InProcessViewer(int& argc, char** argv, const CliSettings& cli);
    ~InProcessViewer();

    ViewerApplication& app() { return *m_app; }
    // Stores the start data and runs the start routine, as start-up does.
    bool start(SESSION_TYPE type, const SettingsMap& settings);
    QString log() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<ViewerApplication> m_app;
};

// Runs the event loop until `done` holds or `ms` have passed.
bool processUntil(const std::function<bool()>& done, int ms);

// Runs `work` in the thread of the main channel wrapper (the GLib thread) and waits.
void inGlibThread(QSpiceMainChannel* channel, const std::function<void()>& work);

struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers the next modal message box with `button` (none: closes it) and
// records what it showed into `seen`; returns at once.
void answerNextBox(QVector<SeenBox>* seen, QMessageBox::StandardButton button = QMessageBox::NoButton);

// Runs the GoogleTest case `test` (suite.name) of this program in a child
// process with `environment` added, as the application object runs once per
// process, and expects it to pass. `program` (default: this one) runs instead
// when the case needs the program somewhere else.
void runCaseInChild(const QString& test, const QProcessEnvironment& environment, int timeoutMs = 200000,
                    const QString& program = QString());
