// Folder sharing of the session layer against the project's SPICE test server,
// whose guest speaks WebDAV over the "org.spice-space.webdav.0" port: what the
// folder-sharing manager sets is what spice-client-glib's folder server serves.
// The folder action is the process's one action table, so the case that
// restricts it by policy comes last.
#include "spice/spiceclient.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

#include "common/logger.h"
#include "spice/qspicemainchannel.h"
#include "spice/qspicesession.h"
#include "spice/qspicesharingdirmanager.h"
#include "spicesessionrunner.h"
#include "spicetestserver.h"
#include "ui/vieweractions.h"

namespace {

const QString kWebDavPort = QStringLiteral("org.spice-space.webdav.0");
const int kWebDavChannel = 11;

QAction* folderAction()
{
    return ViewerActions::instance()->folderRedirectionAction;
}

// The viewer's settings file, where the folder dialog keeps its choice.
QString viewerSettingsFile()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Ardeq/Quillmere Viewer.ini");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A session with the test server's WebDAV port, opened once its channel is up.
struct SharedSession
{
    explicit SharedSession(const QString& shareHome = QString())
    {
        EXPECT_TRUE(server.start({QStringLiteral("--ports"), kWebDavPort, QStringLiteral("--no-agent")}));
        QObject::connect(runner.session(), &QSpiceSession::channelStateChanged, runner.session(),
                         [this](int type, int, bool opened) {
                             if (type == kWebDavChannel)
                                 webDavOpen = opened;
                         },
                         Qt::DirectConnection);
        SettingsMap settings;
        settings[QStringLiteral("virt-viewer")][QStringLiteral("host")] = QStringLiteral("127.0.0.1");
        settings[QStringLiteral("virt-viewer")][QStringLiteral("port")] = QString::number(server.port());
        if (!shareHome.isNull())
            settings[QStringLiteral("quillmere")][QStringLiteral("share-home-drive")] = shareHome;
        runner.open(settings);
        EXPECT_TRUE(SpiceSessionRunner::waitFor([this] { return webDavOpen.load(); }, 20000));
    }

    QSpiceSharingDirManager* manager() const { return runner.session()->getSharingDirManager(); }

    void share(const QString& path, bool readOnly)
    {
        QSpiceSharingDirManager* sharing = manager();
        runner.runInGlibThread([=] { sharing->redirectDirectory(path, readOnly); });
    }

    QString sharedDir()
    {
        QString dir;
        QSpiceSession* session = runner.session();
        runner.runInGlibThread([&] { dir = session->getGProperty<QString>("shared-dir"); });
        return dir;
    }

    SpiceTestServer server;
    SpiceSessionRunner runner;
    std::atomic<bool> webDavOpen{false};
};

TEST(SpiceSharingDir, TheGuestReadsTheSharedFolderWritesOnlyWhenAllowedAndLosesItWhenOff)
{
    QTemporaryDir folder;
    writeFile(folder.filePath(QStringLiteral("hello.txt")), "hello guest");
    SharedSession session;
    ASSERT_TRUE(session.webDavOpen);

    // Nothing is shared before the user chooses a folder.
    EXPECT_EQ(session.sharedDir(), QString());
    EXPECT_EQ(session.server.webdavRequest(QStringLiteral("GET"), QStringLiteral("/hello.txt")).status, 404);

    session.share(folder.path(), true);
    EXPECT_EQ(session.sharedDir(), folder.path());
    SpiceTestServer::WebDavResponse got = session.server.webdavRequest(QStringLiteral("GET"), QStringLiteral("/hello.txt"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, QByteArray("hello guest"));
    const SpiceTestServer::WebDavResponse listing = session.server.webdavRequest(QStringLiteral("PROPFIND"), QStringLiteral("/"));
    EXPECT_EQ(listing.status, 207);
    EXPECT_TRUE(listing.body.contains("hello.txt")) << listing.body.constData();
    EXPECT_EQ(session.server.webdavRequest(QStringLiteral("PUT"), QStringLiteral("/new.txt"), "from the guest").status, 403);
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("new.txt"))));

    session.share(folder.path(), false);
    EXPECT_EQ(session.server.webdavRequest(QStringLiteral("PUT"), QStringLiteral("/new.txt"), "from the guest").status, 201);
    QFile written(folder.filePath(QStringLiteral("new.txt")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("from the guest"));
    // Files larger than one frame of the port, both ways.
    QByteArray big(200000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 % 251);
    writeFile(folder.filePath(QStringLiteral("big.bin")), big);
    got = session.server.webdavRequest(QStringLiteral("GET"), QStringLiteral("/big.bin"));
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == big) << got.body.size();
    EXPECT_EQ(session.server.webdavRequest(QStringLiteral("PUT"), QStringLiteral("/copy.bin"), big).status, 201);
    QFile copy(folder.filePath(QStringLiteral("copy.bin")));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_TRUE(copy.readAll() == big);

    // Off: the folder is gone for the guest, and the local files stay.
    session.share(QString(), false);
    EXPECT_EQ(session.sharedDir(), QString());
    EXPECT_EQ(session.server.webdavRequest(QStringLiteral("GET"), QStringLiteral("/hello.txt")).status, 404);
    EXPECT_TRUE(QFile::exists(folder.filePath(QStringLiteral("hello.txt"))));
}

TEST(SpiceSharingDir, VelkSessionsReportOnAndOffWithTheFolderToTheGuest)
{
    QTemporaryDir folder;
    SharedSession session;
    ASSERT_TRUE(session.webDavOpen);
    session.manager()->setSessionType(SESSION_TYPE_VELK);
    QSpiceMainChannel* main = session.runner.session()->getMainChannel();
    ASSERT_NE(main, nullptr);
    const auto status = [&](QByteArray* path) {
        gint value = -1;
        session.runner.runInGlibThread([&] {
            gchar* bytes = nullptr;
            gsize length = 0;
            value = velk_test_get_sharing_dir_status(SPICE_MAIN_CHANNEL(main->gobject()), &bytes, &length);
            *path = QByteArray(bytes, int(length));
            g_free(bytes);
        });
        return value;
    };
    QByteArray path;
    session.share(folder.path(), false);
    EXPECT_EQ(status(&path), 1);
    EXPECT_EQ(path, folder.path().toUtf8());
    // Off reports the folder that was shared, and takes it away.
    session.share(QString(), false);
    EXPECT_EQ(status(&path), 0);
    EXPECT_EQ(path, folder.path().toUtf8());
    EXPECT_EQ(session.sharedDir(), QString());
}

// "share-home-drive" 1 shares the home folder when the channel opens, once,
// writable unless the user's last folder choice was read-only; other values
// share nothing.
TEST(SpiceSharingDir, HomeFolderSharedAtStartByTheConnectionSetting)
{
    writeFile(QDir::home().filePath(QStringLiteral("home.txt")), "at home");
    const struct {
        QString setting;
        int savedReadOnly; // -1: no choice saved
        bool shared;
        int putStatus;
    } cases[] = {
        {QStringLiteral("1"), -1, true, 201},
        {QStringLiteral("1"), 2, true, 403},
        {QStringLiteral("2"), -1, false, 403},
        {QString(), -1, false, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(QStringLiteral("share-home-drive %1, saved read-only %2").arg(c.setting).arg(c.savedReadOnly)));
        {
            QSettings settings(viewerSettingsFile(), QSettings::IniFormat);
            settings.remove(QStringLiteral("SharingDir"));
            if (c.savedReadOnly >= 0)
                settings.setValue(QStringLiteral("SharingDir/ReadOnly"), c.savedReadOnly);
        }
        QFile::remove(QDir::home().filePath(QStringLiteral("put.txt")));
        // What earlier sessions posted to the action is done first.
        QCoreApplication::processEvents();
        folderAction()->setChecked(false);
        folderAction()->setEnabled(false);

        SharedSession session(c.setting);
        ASSERT_TRUE(session.webDavOpen);
        EXPECT_TRUE(SpiceSessionRunner::waitFor(
            [&] { return folderAction()->isEnabled() && folderAction()->isChecked() == c.shared; }, 10000))
            << "enabled " << folderAction()->isEnabled() << " checked " << folderAction()->isChecked();
        EXPECT_EQ(session.server.webdavRequest(QStringLiteral("GET"), QStringLiteral("/home.txt")).status,
                  c.shared ? 200 : 404);
        EXPECT_EQ(session.server.webdavRequest(QStringLiteral("PUT"), QStringLiteral("/put.txt"), "x").status, c.putStatus);
        QSettings settings(viewerSettingsFile(), QSettings::IniFormat);
        EXPECT_EQ(settings.value(QStringLiteral("SharingDir/Dir")).toString(), c.shared ? QDir::homePath() : QString());
        if (c.shared) {
            EXPECT_EQ(settings.value(QStringLiteral("SharingDir/ReadOnly")).toInt(), qMax(c.savedReadOnly, 0));
            // Once per session: a later opening of the channel shares nothing again.
            bool again = true;
            QSpiceSharingDirManager* manager = session.manager();
            session.runner.runInGlibThread([&] { again = manager->redirectHomeDirectoryOnStart(); });
            EXPECT_FALSE(again);
        }
    }
}

// Last: the restriction holds for the rest of the process.
TEST(SpiceSharingDir, RestrictedByPolicyNeitherSharesTheHomeFolderNorEnablesTheAction)
{
    ViewerActions::instance()->restrictAction(folderAction());
    writeFile(QDir::home().filePath(QStringLiteral("home.txt")), "at home");
    SharedSession session(QStringLiteral("1"));
    ASSERT_TRUE(session.webDavOpen);
    EXPECT_EQ(session.server.webdavRequest(QStringLiteral("GET"), QStringLiteral("/home.txt")).status, 404);
    EXPECT_FALSE(folderAction()->isEnabled());
    EXPECT_FALSE(folderAction()->isChecked());
    EXPECT_EQ(session.sharedDir(), QString());
}

} // namespace

int main(int argc, char** argv)
{
    // The home folder and the viewer's settings file are the test's own.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    // The action table belongs to this thread, as the viewer creates it; a
    // session start makes the folder action checkable.
    ViewerActions::instance()->folderRedirectionAction->setCheckable(true);
    LogParams params;
    get_default_log_params(&params);
    params.level_mask = LOG_MASK_VIEWER;
    init_logger(&params);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    deinit_logger();
    return rc;
}
