// Smart-card redirection control of the application object: the policy when
// the session reports its smart-card port, the restore of forwarded readers
// 500 ms after the bridge started, and the "Smartcards" dialog. GUI thread; the
// port lives in the GLib thread and is reached there, through the session.
#include "app/viewerapplication.h"

#include <QAction>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "common/logger.h"
#include "common/smartcardsettings.h"
#include "spice/qspiceportchannel.h"
#include "spice/qspicesession.h"
#include "ui/vieweractions.h"
#include "ui/vm_state_widget.h"
#include "usb/qspicepcscwidget.h"
#include "vdi_pcsc/vdi_pcsc.h"

namespace {

QString quillmereValue(const SettingsMap& settings, const char* key)
{
    return settings.value(QStringLiteral("quillmere")).value(QLatin1String(key));
}

bool pcscForbidden(const SettingsMap& settings)
{
    const QString text = quillmereValue(settings, "enable-pcsc");
    return !text.isEmpty() && text.toInt() == 0;
}

bool pcscVerbose(const SettingsMap& settings)
{
    const QString text = quillmereValue(settings, "pcsc-verbose");
    return !text.isEmpty() && text.toInt() > 0;
}

// Runs `use` on the session's smart-card port in the GLib thread, where the
// port lives and may go at any time; false when the session has none.
bool withPcscPort(QSpiceSession* session, const std::function<void(QSpicePortChannel*)>& use)
{
    bool found = false;
    if (!session)
        return false;
    QMetaObject::invokeMethod(
        session,
        [session, &use, &found] {
            if (QSpicePortChannel* port = session->getQlmrPcscAlias()) {
                use(port);
                found = true;
            }
        },
        Qt::BlockingQueuedConnection);
    return found;
}

bool startBridge(QSpiceSession* session, bool verbose)
{
    bool started = false;
    withPcscPort(session, [&started, verbose](QSpicePortChannel* port) {
        started = port->startPcsc(verbose);
        port->pcscActive = started;
    });
    return started;
}

void stopBridge(QSpiceSession* session)
{
    withPcscPort(session, [](QSpicePortChannel* port) {
        port->stopPcsc();
        port->pcscActive = false;
    });
}

bool bridgeActive(QSpiceSession* session)
{
    bool active = false;
    withPcscPort(session, [&active](QSpicePortChannel* port) { active = port->pcscActive; });
    return active;
}

using ReaderList = std::shared_ptr<reader_item_s*>;

} // namespace

void ViewerApplication::smartcardOpened(int id, bool opened)
{
    if (stateWidget)
        stateWidget->portChannelOpened(id, opened);
    QAction* action = ViewerActions::instance()->smartcardsAction;
    if (!opened) {
        // Nobody is left to serve: the bridge stops until the port opens again.
        if (bridgeActive(spiceSession))
            stopBridge(spiceSession);
        action->setChecked(false);
        return;
    }
    if (pcscForbidden(appliedSettings)) {
        qlog(LOG_WARNING, "ViewerApplication:: 'Smartcard' menu button disabled by policies\n");
        action->setChecked(false);
        ViewerActions::instance()->restrictAction(action);
        return;
    }
    qlog(LOG_INFO, "ViewerApplication:: activate 'Smartcard' menu button\n");
    action->setEnabled(true);
    action->setChecked(false);
    action->setToolTip(tr("Smartcard forwarding"));

    const unsigned long count = static_cast<unsigned long>(SmartcardSettings().getSavedDevicesCount());
    const QByteArray filter = quillmereValue(appliedSettings, "pcsc-auto-connect-filter").toLocal8Bit();
    reader_item_s** previousReaders = spiceSession ? spiceSession->takeSessionSCReaders() : nullptr;
    if (count == 0 && filter.isEmpty() && !previousReaders)
        return;
    if (!spiceSession || !spiceSession->getQlmrPcscAlias()) {
        qlog(LOG_ERROR, "%s: qlmr_pcsc_alias is NULL\n", "smartcardOpened");
        free_info_readers(previousReaders);
        return;
    }
    if (!startBridge(spiceSession, pcscVerbose(appliedSettings))) {
        // Kept for the next time the port opens.
        spiceSession->keepSessionSCReaders(previousReaders);
        action->setChecked(false);
        showMessageBox(QMessageBox::Critical, tr("Smart Card Daemon is not running or is not working properly"));
        return;
    }
    const ReaderList previous(previousReaders, free_info_readers);
    // The port or the whole session may be gone when the step runs.
    QPointer<QSpiceSession> session(spiceSession);
    QTimer::singleShot(500, this, [this, session, filter, count, previous] {
        if (!session || session.data() != spiceSession || !bridgeActive(spiceSession))
            return;
        int slot = 0;
        if (!filter.isEmpty())
            slot = auto_forward_readers_by_filter(filter.constData(), slot);
        if (count != 0)
            slot = restoreSmartcardRedirection(count, slot);
        if (previous)
            slot = auto_forward_readers_by_prev_session(previous.get(), slot);
        if (slot > 0) {
            ViewerActions::instance()->smartcardsAction->setChecked(true);
        } else {
            stopBridge(spiceSession);
        }
    });
}

int ViewerApplication::restoreSmartcardRedirection(unsigned long count, int slot)
{
    Q_UNUSED(count); // the list's own size counts, should it have changed since
    QVector<SmartcardRedirectInfo> infos = SmartcardSettings().readRedirectedInfoList();
    const size_t n = static_cast<size_t>(infos.size());
    std::vector<QByteArray> names;
    std::vector<const unsigned char*> atrs;
    std::vector<size_t> lengths;
    std::unique_ptr<bool[]> found(new bool[n + 1]());
    names.reserve(n);
    for (const SmartcardRedirectInfo& info : qAsConst(infos)) {
        atrs.push_back(reinterpret_cast<const unsigned char*>(info.Atr.constData()));
        lengths.push_back(static_cast<size_t>(info.Atr.size()));
        names.push_back(info.Name.toUtf8());
    }
    std::vector<const char*> namePointers;
    for (const QByteArray& name : names)
        namePointers.push_back(name.constData());
    slot = auto_forward_readers_by_atr(atrs.data(), lengths.data(), namePointers.data(), n, found.get(), slot);

    QStringList messages;
    for (size_t i = 0; i < n; ++i) {
        SmartcardRedirectInfo& info = infos[static_cast<int>(i)];
        if (found[i]) {
            info.ExpiredAt = 0;
            info.UserInformed = false;
            continue;
        }
        qlog(LOG_WARNING, "PCSC device '%s' could not be found, it was probably unplugged\n", names[i].constData());
        if (info.ExpiredAt == 0)
            info.ExpiredAt = SmartcardSettings::expiredTime();
        if (!info.UserInformed) {
            info.UserInformed = true;
            messages << SmartcardSettings::messageUnableToRedirect(info.Name);
        }
    }
    SmartcardSettings().syncRedirectedInfoList(std::move(infos));
    appendWarnRedirectDeviceMessages(messages);
    return slot;
}

void ViewerApplication::showPcscWidget()
{
    QAction* action = ViewerActions::instance()->smartcardsAction;
    if (!spiceSession || !spiceSession->getQlmrPcscAlias()) {
        qlog(LOG_ERROR, "%s: qlmr_pcsc_alias is NULL\n", "showPcscWidget");
        return;
    }
    const bool wasRunning = bridgeActive(spiceSession);
    if (!wasRunning && !startBridge(spiceSession, pcscVerbose(appliedSettings))) {
        action->setChecked(false);
        showMessageBox(QMessageBox::Critical, tr("Smart Card Daemon is not running or is not working properly"));
        return;
    }
    auto* dialog = new QSpicePcscWidget(nullptr);
    pcsc_gui_event_s hook{dialog, &QSpicePcscWidget::pcscChangeStateCb};
    pcsc_run_gui_event(&hook);
    // A change between the dialog's first listing and the hook would never
    // show; a bridge just started finds its readers on its own thread then.
    dialog->fillReaderList();
    const int result = dialog->exec();
    const int selected = dialog->countSelected();
    dialog->deleteLater();
    pcsc_shutdown_gui_event();
    // The session may have stopped while the dialog ran.
    if (!spiceSession)
        return;
    if ((result == QDialog::Accepted && selected == 0) || (result != QDialog::Accepted && !wasRunning))
        stopBridge(spiceSession);
    action->setChecked(bridgeActive(spiceSession));
}
