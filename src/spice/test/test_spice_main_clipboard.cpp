// The main channel's clipboard and file copy against the project's SPICE test
// server, whose agent grabs, requests and sends clipboard data and receives
// files into a scratch folder. One session serves every case: the library
// allows one session runner per process at a time.
#include "spice/spiceclient.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QMutex>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

#include <spice/vd_agent.h>

#include "spice/qspicemainchannel.h"
#include "spice/qspicesession.h"
#include "spicesessionrunner.h"
#include "spicetestserver.h"

namespace {

using Type = ClipboardSynchronizer::Type;
using MimeData = ClipboardSynchronizer::MimeData;

QString hex(const QByteArray &bytes)
{
    return SpiceTestServer::hex(bytes);
}

QImage testImage()
{
    QImage image(48, 32, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 5, y * 7, (x + y) * 3));
    return image;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

QList<int> typesOf(const QJsonObject &event)
{
    QList<int> types;
    for (const QJsonValue &v : event.value(QStringLiteral("types")).toArray())
        types << v.toInt();
    return types;
}

// What the channel emits, received queued in the test's thread.
struct Recorder {
    QList<QPair<int, QVariant>> guestData;
    QList<QPair<qlonglong, qlonglong>> progress;
    int completed = 0;
    int cancelled = 0;
    QStringList errors;

    void clear() { *this = Recorder(); }
};

class MainChannelClipboard : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ClipboardSynchronizer::registerMetaTypes();
        scratch = new QTemporaryDir;
        server = new SpiceTestServer;
        ASSERT_TRUE(server->start({QStringLiteral("--scratch"), scratch->path()}));
        runner = new SpiceSessionRunner;
        SettingsMap map;
        map[QStringLiteral("virt-viewer")][QStringLiteral("host")] = QStringLiteral("127.0.0.1");
        map[QStringLiteral("virt-viewer")][QStringLiteral("port")] = QString::number(server->port());
        runner->open(map);
        // The agent has our capabilities once the display configuration they ask for arrives.
        ASSERT_FALSE(server->waitEvent(QStringLiteral("display-config"), 20000).isEmpty());
        ASSERT_TRUE(SpiceSessionRunner::waitFor([] { return runner->session()->getMainChannel(); }, 10000));
        channel = runner->session()->getMainChannel();
        context = new QObject;
        QObject::connect(channel, &QSpiceMainChannel::guestClipboardChanged, context,
                         [](const QVariant &data, ClipboardSynchronizer::Type type) {
                             recorder.guestData << qMakePair(int(type), data);
                         });
        QObject::connect(channel, &QSpiceMainChannel::fileTransferProgress, context,
                         [](qlonglong done, qlonglong total) { recorder.progress << qMakePair(done, total); });
        QObject::connect(channel, &QSpiceMainChannel::fileTransferIsCompleted, context,
                         [] { ++recorder.completed; });
        QObject::connect(channel, &QSpiceMainChannel::fileTransferIsCancelled, context,
                         [] { ++recorder.cancelled; });
        QObject::connect(channel, &QSpiceMainChannel::fileTransferErrorOccured, context,
                         [](const QString &message) { recorder.errors << message; });
        QObject::connect(channel, &QSpiceMainChannel::mainClipboardSelectionGrabbed, channel,
                         [](guint, gpointer, guint) { ++guestGrabs; }, Qt::DirectConnection);
        channel->setClipboardEnabled(true);
    }

    static void TearDownTestSuite()
    {
        delete context;
        runner->close();
        delete runner;
        delete server;
        delete scratch;
    }

    void SetUp() override
    {
        ASSERT_TRUE(channel);
        setPolicy(false, {}, 0);
        server->clearEvents();
        recorder.clear();
    }

    static void setPolicy(bool allowedOnly, const QSet<int> &allowed, int textLimit)
    {
        runner->runInGlibThread([=] {
            ClipboardSynchronizer &sync = channel->clipboardSynchronizer();
            sync.setAllowedTypesOnly(allowedOnly);
            sync.setAllowedTypes(allowed);
            sync.setTextMaxLen(textLimit);
        });
    }

    // The guest announces clipboard content; returns once the channel took it in.
    static void guestGrab(const QString &types)
    {
        const int before = guestGrabs;
        ASSERT_TRUE(server->command(QStringLiteral("clipboard-grab clipboard ") + types));
        ASSERT_TRUE(SpiceSessionRunner::waitFor([&] { return guestGrabs > before; }, 10000));
        runner->runInGlibThread([] {}); // the grab's handling has ended
    }

    // The viewer loses the focus: what the guest announced is fetched.
    static void fetch()
    {
        runner->runInGlibThread([] { channel->clipboardSelectionRequest(); });
    }

    static void offer(const MimeData &data, bool changed = true)
    {
        runner->runInGlibThread([=] {
            if (changed)
                channel->handleHostDataChanging();
            channel->changeGuestClipboard(data);
        });
    }

    // A guest text fetched after a case and answered by hand: once its
    // request has reached the server and its text us, everything the case
    // caused has too.
    // With `afterRequests` the client's own requests are first let through:
    // the guest's next grab must not overtake them, or the guest would answer
    // them from the new grab.
    static void guestSentinel(bool afterRequests = false)
    {
        const QString text = QStringLiteral("sentinel %1").arg(++sentinels);
        if (afterRequests) {
            offer({{Type::Text, text}}); // always withdraws the earlier offer first
            ASSERT_FALSE(server->waitEvent(QStringLiteral("clipboard-release")).isEmpty());
            // The guest's grab must also come after our grab: sent before the
            // guest has seen ours, it carries a serial the client has passed
            // and is dropped, as both ends grabbing at once resolves.
            ASSERT_FALSE(server->waitEvent(QStringLiteral("clipboard-grab")).isEmpty());
        }
        guestGrab(QStringLiteral("text"));
        fetch();
        const auto unanswered = [](const QJsonObject &e) {
            return e.value(QStringLiteral("type")).toInt() == VD_AGENT_CLIPBOARD_UTF8_TEXT &&
                   !e.value(QStringLiteral("answered")).toBool();
        };
        ASSERT_FALSE(server->waitEvent(QStringLiteral("clipboard-request"), 10000, unanswered).isEmpty());
        ASSERT_TRUE(server->command(QStringLiteral("clipboard-data clipboard text ") + hex(text.toUtf8())));
        const auto arrived = [&] {
            return !recorder.guestData.isEmpty() && recorder.guestData.last().second == QVariant(text);
        };
        ASSERT_TRUE(SpiceSessionRunner::waitFor(arrived, 10000));
        recorder.guestData.removeLast();
    }

    static QList<int> requestedTypes()
    {
        QList<int> types;
        for (const QJsonObject &e : server->events())
            if (e.value(QStringLiteral("event")).toString() == QLatin1String("clipboard-request"))
                types << e.value(QStringLiteral("type")).toInt();
        return types;
    }

    static QList<QJsonObject> eventsNamed(const QString &name)
    {
        QList<QJsonObject> found;
        for (const QJsonObject &e : server->events())
            if (e.value(QStringLiteral("event")).toString() == name)
                found << e;
        return found;
    }

    // The guest asks for the host's data of `type`: the answers that came
    // before the client's request for the guest's sentinel (none or one).
    static QList<QByteArray> guestRequest(const QString &type)
    {
        server->clearEvents();
        EXPECT_TRUE(server->command(QStringLiteral("clipboard-request clipboard ") + type));
        guestSentinel();
        QList<QByteArray> answers;
        for (const QJsonObject &e : eventsNamed(QStringLiteral("clipboard-data")))
            answers << TestServerProcess::unhex(e.value(QStringLiteral("hex")));
        return answers;
    }

    static bool agentConnected()
    {
        bool connected = false;
        runner->runInGlibThread([&] { connected = channel->getGProperty<bool>("agent-connected"); });
        return connected;
    }

    static QTemporaryDir *scratch;
    static SpiceTestServer *server;
    static SpiceSessionRunner *runner;
    static QSpiceMainChannel *channel;
    static QObject *context;
    static Recorder recorder;
    static std::atomic<int> guestGrabs;
    static int sentinels;
};

QTemporaryDir *MainChannelClipboard::scratch = nullptr;
SpiceTestServer *MainChannelClipboard::server = nullptr;
SpiceSessionRunner *MainChannelClipboard::runner = nullptr;
QSpiceMainChannel *MainChannelClipboard::channel = nullptr;
QObject *MainChannelClipboard::context = nullptr;
Recorder MainChannelClipboard::recorder;
std::atomic<int> MainChannelClipboard::guestGrabs{0};
int MainChannelClipboard::sentinels = 0;

TEST_F(MainChannelClipboard, GuestAnnouncementsAreFetchedOnceByTypeAndPolicy)
{
    const QImage image = testImage();
    const QString png = hex(encoded(image, "PNG"));
    const QString bmp = hex(encoded(image, "BMP"));
    const QString longText(1500, QLatin1Char('g'));
    struct Case {
        const char *name;
        bool allowedOnly;
        QSet<int> allowed;
        int textLimit;
        QString grab;
        QList<int> requests; // SPICE types asked of the guest, in order
        QList<int> emitted;  // kinds of what reaches the host
        QString text;        // the text that reaches the host, if any
    };
    const Case cases[] = {
        {"text and png", false, {}, 0, QStringLiteral("text:%1 png:%2").arg(hex("guest \xc3\xa9"), png),
         {VD_AGENT_CLIPBOARD_UTF8_TEXT, VD_AGENT_CLIPBOARD_IMAGE_PNG}, {Type::Text, Type::Image},
         QStringLiteral("guest \u00e9")},
        {"the first of png, bmp, jpg in the guest's order", false, {}, 0,
         QStringLiteral("tiff bmp:%1 png:%2").arg(bmp, png), {VD_AGENT_CLIPBOARD_IMAGE_BMP}, {Type::Image}, {}},
        {"text not allowed", true, {Type::Image}, 0, QStringLiteral("text:") + hex("hidden"), {}, {}, {}},
        {"images not allowed", true, {Type::Text}, 0, QStringLiteral("png:%1 text:%2").arg(png, hex("t")),
         {VD_AGENT_CLIPBOARD_UTF8_TEXT}, {Type::Text}, QStringLiteral("t")},
        {"an image that does not decode", false, {}, 0, QStringLiteral("png:") + hex("not a png"),
         {VD_AGENT_CLIPBOARD_IMAGE_PNG}, {}, {}},
        {"text cut at the limit", false, {}, 1024, QStringLiteral("text:") + hex(longText.toUtf8()),
         {VD_AGENT_CLIPBOARD_UTF8_TEXT}, {Type::Text}, longText.left(1024)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setPolicy(c.allowedOnly, c.allowed, c.textLimit);
        server->clearEvents();
        recorder.clear();
        guestGrab(c.grab);
        fetch();
        fetch(); // a second focus-out without a new announcement asks nothing
        // What the case brings arrives under its own policy.
        ASSERT_TRUE(SpiceSessionRunner::waitFor([&] { return recorder.guestData.size() >= c.emitted.size(); }, 10000));
        setPolicy(false, {}, 0);
        fetch(); // nor does a policy that would now allow it: the announcement is used up
        guestSentinel(true);
        QList<int> expected = c.requests;
        expected << VD_AGENT_CLIPBOARD_UTF8_TEXT; // the sentinel's
        EXPECT_EQ(requestedTypes(), expected);
        QList<int> kinds;
        for (const auto &d : recorder.guestData)
            kinds << d.first;
        EXPECT_EQ(kinds, c.emitted);
        for (const auto &d : recorder.guestData) {
            if (d.first == Type::Text) {
                EXPECT_EQ(d.second.toString(), c.text);
            } else {
                EXPECT_EQ(d.second.value<QImage>().convertToFormat(QImage::Format_RGB32), image);
            }
        }
    }

    // A release forgets the announced types: a fetch after it asks nothing.
    server->clearEvents();
    guestGrab(QStringLiteral("text:") + hex("gone"));
    const int before = guestGrabs;
    ASSERT_TRUE(server->command(QStringLiteral("clipboard-release clipboard")));
    ASSERT_TRUE(server->command(QStringLiteral("clipboard-grab clipboard tiff")));
    ASSERT_TRUE(SpiceSessionRunner::waitFor([&] { return guestGrabs > before; }, 10000));
    runner->runInGlibThread([] {});
    fetch();
    guestSentinel(true);
    EXPECT_EQ(requestedTypes(), QList<int>{VD_AGENT_CLIPBOARD_UTF8_TEXT});
}

TEST_F(MainChannelClipboard, HostDataIsOfferedWhenChangedAndAnsweredByType)
{
    const QImage image = testImage();
    const QString text = QStringLiteral("host \u00e9");
    using Answers = QList<QByteArray>;

    // Text only.
    offer({{Type::Text, text}});
    EXPECT_EQ(typesOf(server->waitEvent(QStringLiteral("clipboard-grab"))), QList<int>{VD_AGENT_CLIPBOARD_UTF8_TEXT});
    EXPECT_EQ(guestRequest(QStringLiteral("text")), Answers{text.toUtf8()});

    // The same content again, and content without a change report: no offer.
    offer({{Type::Text, text}});
    offer({{Type::Text, QStringLiteral("unreported")}}, false);
    offer({{Type::Text, QStringLiteral("after")}});
    EXPECT_EQ(typesOf(server->waitEvent(QStringLiteral("clipboard-grab"))), QList<int>{VD_AGENT_CLIPBOARD_UTF8_TEXT});
    EXPECT_EQ(eventsNamed(QStringLiteral("clipboard-grab")).size(), 1);
    EXPECT_EQ(guestRequest(QStringLiteral("text")), Answers{"after"});

    // Text and an image: every image format, each encoded on request.
    offer({{Type::Text, text}, {Type::Image, image}});
    EXPECT_EQ(typesOf(server->waitEvent(QStringLiteral("clipboard-grab"))),
              (QList<int>{VD_AGENT_CLIPBOARD_UTF8_TEXT, VD_AGENT_CLIPBOARD_IMAGE_PNG, VD_AGENT_CLIPBOARD_IMAGE_BMP,
                          VD_AGENT_CLIPBOARD_IMAGE_JPG}));
    for (const char *type : {"jpg", "bmp", "png"}) {
        SCOPED_TRACE(type);
        const Answers answers = guestRequest(QString::fromLatin1(type));
        ASSERT_EQ(answers.size(), 1);
        const QImage received = QImage::fromData(answers.first());
        ASSERT_EQ(received.size(), image.size());
        if (qstrcmp(type, "jpg") != 0) {
            EXPECT_EQ(received.convertToFormat(QImage::Format_RGB32), image);
        }
    }

    // A URL list is not carried over SPICE: the offer is withdrawn, nothing grabbed.
    server->clearEvents();
    offer({{Type::UrlList, QVariant::fromValue(QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/etc/hosts"))})}});
    EXPECT_FALSE(server->waitEvent(QStringLiteral("clipboard-release")).isEmpty());
    EXPECT_EQ(guestRequest(QStringLiteral("text")), Answers{});
    EXPECT_TRUE(eventsNamed(QStringLiteral("clipboard-grab")).isEmpty());

    // Policy: images filtered out, text cut at the limit, empty text not sent.
    setPolicy(true, {Type::Text}, 1024);
    const QString longText(1500, QLatin1Char('h'));
    server->clearEvents();
    offer({{Type::Text, longText}, {Type::Image, image}});
    EXPECT_EQ(typesOf(server->waitEvent(QStringLiteral("clipboard-grab"))), QList<int>{VD_AGENT_CLIPBOARD_UTF8_TEXT});
    EXPECT_EQ(guestRequest(QStringLiteral("text")), Answers{longText.left(1024).toUtf8()});
    EXPECT_EQ(guestRequest(QStringLiteral("png")), Answers{}) << "a filtered type is not answered";
    offer({{Type::Text, QString()}});
    EXPECT_EQ(guestRequest(QStringLiteral("text")), Answers{}) << "empty text is not sent";
}

TEST_F(MainChannelClipboard, DisablingWithdrawsTheOfferAndEnablingTwiceAnswersOnce)
{
    channel->setClipboardEnabled(true); // a second time: no second connection
    offer({{Type::Text, QStringLiteral("once")}});
    EXPECT_EQ(guestRequest(QStringLiteral("text")), QList<QByteArray>{"once"});

    server->clearEvents();
    channel->setClipboardEnabled(false);
    EXPECT_FALSE(server->waitEvent(QStringLiteral("clipboard-release")).isEmpty());
    // Neither a guest request nor a guest announcement is handled now; the
    // announcement arrives after the request, so both have been seen below.
    const int before = guestGrabs;
    ASSERT_TRUE(server->command(QStringLiteral("clipboard-request clipboard text")));
    ASSERT_TRUE(server->command(QStringLiteral("clipboard-grab clipboard text:") + hex("ignored")));
    ASSERT_TRUE(SpiceSessionRunner::waitFor([&] { return guestGrabs > before; }, 10000));
    runner->runInGlibThread([] {});
    channel->setClipboardEnabled(true);
    fetch();
    guestSentinel();
    EXPECT_EQ(requestedTypes(), QList<int>{VD_AGENT_CLIPBOARD_UTF8_TEXT});
    EXPECT_TRUE(recorder.guestData.isEmpty());
    EXPECT_TRUE(eventsNamed(QStringLiteral("clipboard-data")).isEmpty());
}

class MainChannelFileCopy : public MainChannelClipboard
{
protected:
    void SetUp() override
    {
        MainChannelClipboard::SetUp();
        content = randomBytes(300000);
        path = local.filePath(QStringLiteral("payload.bin"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    static void copy(const QList<QUrl> &urls)
    {
        runner->runInGlibThread([=] { channel->fileCopyAsync(urls); });
    }

    QJsonObject arrived(const QString &status)
    {
        const QJsonObject done = server->waitEvent(QStringLiteral("file"), 20000);
        EXPECT_EQ(done.value(QStringLiteral("status")).toString(), status);
        return done;
    }

    void expectWhole(const QJsonObject &done)
    {
        QFile file(done.value(QStringLiteral("path")).toString());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == content);
        EXPECT_EQ(done.value(QStringLiteral("sha256")).toString().toLatin1(),
                  QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    }

    bool completedBecomes(int count)
    {
        return SpiceSessionRunner::waitFor([&] { return recorder.completed >= count; }, 20000) &&
               recorder.completed == count;
    }

    QTemporaryDir local;
    QByteArray content;
    QString path;
};

TEST_F(MainChannelFileCopy, OnlyLocalFilesAreCopiedAndArriveWhole)
{
    // Nothing to copy ends at once.
    copy({});
    copy({QUrl::fromLocalFile(local.path()), QUrl(QStringLiteral("http://127.0.0.1/remote.bin"))});
    EXPECT_TRUE(completedBecomes(2));
    EXPECT_TRUE(recorder.progress.isEmpty());

    copy({QUrl(QStringLiteral("https://127.0.0.1/x.bin")), QUrl::fromLocalFile(local.path()),
          QUrl::fromLocalFile(path)});
    const QJsonObject start = server->waitEvent(QStringLiteral("file-start"), 20000);
    EXPECT_EQ(start.value(QStringLiteral("name")).toString(), QStringLiteral("payload.bin"));
    expectWhole(arrived(QStringLiteral("success")));
    EXPECT_TRUE(completedBecomes(3));
    EXPECT_EQ(eventsNamed(QStringLiteral("file-start")).size(), 1);
    ASSERT_GE(recorder.progress.size(), 2);
    EXPECT_EQ(recorder.progress.last(), qMakePair(qlonglong(0), qlonglong(100)));
    for (int i = 0; i + 1 < recorder.progress.size(); ++i) {
        EXPECT_EQ(recorder.progress.at(i).second, content.size()) << "the library's own figures first";
        EXPECT_LE(recorder.progress.at(i).first, recorder.progress.at(i).second);
    }
    EXPECT_TRUE(recorder.errors.isEmpty());
    EXPECT_EQ(recorder.cancelled, 0);
}

TEST_F(MainChannelFileCopy, FailuresAndCancelsEndTheCopyAndTheNextCopyWorks)
{
    // The guest reports an error: completed, then the message.
    ASSERT_TRUE(server->command(QStringLiteral("xfer-next error")));
    copy({QUrl::fromLocalFile(path)});
    arrived(QStringLiteral("error"));
    EXPECT_TRUE(completedBecomes(1));
    ASSERT_TRUE(SpiceSessionRunner::waitFor([&] { return !recorder.errors.isEmpty(); }, 10000));
    // The library sums its tasks up in one message.
    EXPECT_EQ(recorder.errors, QStringList{QStringLiteral(
                                   "File copy error: Transferring 1 files: 0 succeed, 0 cancelled, 1 failed")});

    // A cancel while nothing copies leaves the next copy alone.
    server->clearEvents();
    runner->runInGlibThread([] { channel->cancelFileCopyAsync(); });
    copy({QUrl::fromLocalFile(path)});
    expectWhole(arrived(QStringLiteral("success")));
    EXPECT_TRUE(completedBecomes(2));
    EXPECT_EQ(recorder.cancelled, 0);

    // The user cancels while the guest holds its answer: cancelled at once; the
    // library ends the copy when it next reads, without an error message.
    recorder.clear();
    server->clearEvents();
    ASSERT_TRUE(server->command(QStringLiteral("xfer-next hold")));
    copy({QUrl::fromLocalFile(path)});
    ASSERT_FALSE(server->waitEvent(QStringLiteral("file-start"), 20000).isEmpty());
    runner->runInGlibThread([] { channel->cancelFileCopyAsync(); });
    ASSERT_TRUE(SpiceSessionRunner::waitFor([&] { return recorder.cancelled == 1; }, 10000));
    EXPECT_EQ(recorder.completed, 0);
    ASSERT_TRUE(server->command(QStringLiteral("xfer-continue")));
    EXPECT_TRUE(completedBecomes(1));
    EXPECT_TRUE(recorder.errors.isEmpty());
    EXPECT_EQ(recorder.progress.last(), qMakePair(qlonglong(0), qlonglong(100)));
    copy({QUrl::fromLocalFile(path)}); // also carries the late cancel to the guest
    EXPECT_EQ(arrived(QStringLiteral("cancelled")).value(QStringLiteral("by")).toString(), QStringLiteral("client"));
    expectWhole(arrived(QStringLiteral("success")));
    EXPECT_TRUE(completedBecomes(2));

    // The next copy starts before the library noticed the cancel of the held
    // one: the late end of the cancelled copy stays silent.
    recorder.clear();
    server->clearEvents();
    ASSERT_TRUE(server->command(QStringLiteral("xfer-next hold")));
    copy({QUrl::fromLocalFile(path)});
    ASSERT_FALSE(server->waitEvent(QStringLiteral("file-start"), 20000).isEmpty());
    runner->runInGlibThread([] { channel->cancelFileCopyAsync(); });
    copy({QUrl::fromLocalFile(path)});
    expectWhole(arrived(QStringLiteral("success")));
    EXPECT_TRUE(completedBecomes(1));
    ASSERT_TRUE(server->command(QStringLiteral("xfer-continue")));
    copy({QUrl::fromLocalFile(path)}); // carries the cancel along, and ends after the held copy's end
    EXPECT_EQ(arrived(QStringLiteral("cancelled")).value(QStringLiteral("by")).toString(), QStringLiteral("client"));
    expectWhole(arrived(QStringLiteral("success")));
    EXPECT_TRUE(completedBecomes(2)) << "the held copy's late end closed nothing";
    EXPECT_EQ(recorder.cancelled, 1);
    EXPECT_TRUE(recorder.errors.isEmpty());
}

TEST_F(MainChannelFileCopy, NoAgentIsReportedAsAFileCopyError)
{
    ASSERT_TRUE(server->command(QStringLiteral("agent-disconnect")));
    ASSERT_TRUE(SpiceSessionRunner::waitFor([] { return !agentConnected(); }, 10000));
    copy({QUrl::fromLocalFile(path)});
    EXPECT_TRUE(completedBecomes(1));
    ASSERT_TRUE(SpiceSessionRunner::waitFor([&] { return !recorder.errors.isEmpty(); }, 10000));
    EXPECT_TRUE(recorder.errors.first().startsWith(QLatin1String("File copy error: "))) << qPrintable(recorder.errors.first());
    ASSERT_TRUE(server->command(QStringLiteral("agent-connect")));
    ASSERT_FALSE(server->waitEvent(QStringLiteral("display-config"), 20000).isEmpty());
}

} // namespace
