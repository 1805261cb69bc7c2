// The RDP clipboard's data formats: text under the host's locale, bitmaps
// with colour tables and bit masks, and file lists whose count the data bounds.
#include "rdp3/cliprdrformats.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace cliprdr;

namespace {

QByteArray utf16le(const QString &text)
{
    QByteArray out;
    for (const QChar c : text) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

} // namespace

TEST(ClipboardFormats, LocaleFollowsTheHost)
{
    struct Case {
        const char *name;
        quint32 lcid;
        int ansi;
        int oem;
    };
    for (const Case &c : {Case{"en_US", 0x0409, 1252, 437}, Case{"en_GB", 0x0809, 1252, 850},
                          Case{"de_DE", 0x0407, 1252, 850}, Case{"ru_RU", 0x0419, 1251, 866},
                          Case{"pl_PL", 0x0415, 1250, 852}, Case{"C", 0x0409, 1252, 437}}) {
        SCOPED_TRACE(c.name);
        const HostLocale locale = hostLocale(QLocale(QLatin1String(c.name)));
        EXPECT_EQ(locale.lcid, c.lcid);
        EXPECT_EQ(locale.ansiCodePage, c.ansi);
        EXPECT_EQ(locale.oemCodePage, c.oem);
    }
}

TEST(ClipboardFormats, TextIsWrittenWithWindowsLineEndsAndTheLocaleCodePages)
{
    const HostLocale german = hostLocale(QLocale(QStringLiteral("de_DE")));
    const HostLocale russian = hostLocale(QLocale(QStringLiteral("ru_RU")));
    const QString text = QStringLiteral("a\nb\r\nc");
    EXPECT_EQ(encodeText(CfUnicodeText, text, german), utf16le(QStringLiteral("a\r\nb\r\nc")) + QByteArray(2, '\0'));
    EXPECT_EQ(encodeText(CfText, text, german), QByteArray("a\r\nb\r\nc", 8));
    // ü: 0xFC in windows-1252, 0x81 in IBM 850; Я: 0xDF in windows-1251, 0x9F in IBM 866.
    EXPECT_EQ(encodeText(CfText, QStringLiteral("\u00fc"), german), QByteArray("\xfc", 2));
    EXPECT_EQ(encodeText(CfOemText, QStringLiteral("\u00fc"), german), QByteArray("\x81", 2));
    EXPECT_EQ(encodeText(CfText, QStringLiteral("\u042f"), russian), QByteArray("\xdf", 2));
    EXPECT_EQ(encodeText(CfOemText, QStringLiteral("\u042f"), russian), QByteArray("\x9f", 2));
    EXPECT_TRUE(encodeText(CfDib, text, german).isEmpty());

    // Read up to the terminator; a byte-order mark is honoured.
    EXPECT_EQ(decodeText(CfText, QByteArray("\xfc\0junk", 6), german), QStringLiteral("\u00fc"));
    EXPECT_EQ(decodeText(CfOemText, QByteArray("\x9f", 1), russian), QStringLiteral("\u042f"));
    EXPECT_EQ(decodeText(CfUnicodeText, utf16le(QStringLiteral("x\u0416")) + QByteArray(2, '\0') + "zz", german),
              QStringLiteral("x\u0416"));
    EXPECT_EQ(decodeText(CfUnicodeText, QByteArray("\xfe\xff\x00\x41\x00\x42", 6), german), QStringLiteral("AB"));
    EXPECT_EQ(decodeText(CfUnicodeText, QByteArray("\x41", 1), german), QString());
}

namespace {

QImage testImage(QImage::Format format)
{
    QImage image(7, 5, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 30, y * 50, (x + y) % 2 ? 255 : 0));
    return image.convertToFormat(format);
}

// A DIB with a 40-byte header, `bits` per pixel, BI_RGB or BI_BITFIELDS,
// and a colour table of `colours` entries; each row one colour index/value.
QByteArray makeDib(int bits, quint32 compression, const QVector<QRgb> &table, const QVector<quint32> &masks)
{
    const int width = 2;
    const int height = 2;
    char header[40] = {};
    qToLittleEndian<quint32>(40, header);
    qToLittleEndian<qint32>(width, header + 4);
    qToLittleEndian<qint32>(height, header + 8);
    qToLittleEndian<quint16>(1, header + 12);
    qToLittleEndian<quint16>(quint16(bits), header + 14);
    qToLittleEndian<quint32>(compression, header + 16);
    qToLittleEndian<quint32>(quint32(table.size()), header + 32);
    QByteArray dib(header, sizeof(header));
    for (quint32 mask : masks) {
        char bytes[4];
        qToLittleEndian(mask, bytes);
        dib.append(bytes, 4);
    }
    for (QRgb colour : table) {
        const char entry[4] = {char(qBlue(colour)), char(qGreen(colour)), char(qRed(colour)), 0};
        dib.append(entry, 4);
    }
    const int stride = ((width * bits + 31) / 32) * 4;
    for (int y = 0; y < height; ++y) {
        QByteArray row(stride, '\0');
        if (bits == 8) {
            row[0] = char(y);
            row[1] = char(1 - y);
        } else {
            for (int x = 0; x < width; ++x)
                qToLittleEndian<quint32>(y ? 0x00FF0000u : 0x000000FFu, row.data() + x * 4);
        }
        dib.append(row);
    }
    return dib;
}

} // namespace

TEST(ClipboardFormats, BitmapsFindTheirPixelsAfterTablesAndMasks)
{
    // 8 bits with two palette entries: the pixels start after the table.
    const QImage paletted = imageFromDib(makeDib(8, 0, {qRgb(255, 0, 0), qRgb(0, 0, 255)}, {}));
    ASSERT_FALSE(paletted.isNull());
    EXPECT_EQ(paletted.pixel(0, 1), qRgb(255, 0, 0)); // bottom-up: row 0 is the bottom one
    EXPECT_EQ(paletted.pixel(1, 1), qRgb(0, 0, 255));
    EXPECT_EQ(paletted.pixel(0, 0), qRgb(0, 0, 255));

    // 32 bits with BI_BITFIELDS: three masks lie between header and pixels.
    const QImage masked = imageFromDib(makeDib(32, 3, {}, {0x00FF0000, 0x0000FF00, 0x000000FF}));
    ASSERT_FALSE(masked.isNull());
    EXPECT_EQ(masked.pixel(0, 1), qRgb(0, 0, 255));
    EXPECT_EQ(masked.pixel(0, 0), qRgb(255, 0, 0));

    // Both ways, CF_DIB and CF_DIBV5 keep every pixel.
    const QImage image = testImage(QImage::Format_RGB32);
    for (const bool v5 : {false, true}) {
        const QByteArray dib = dibFromImage(image, v5);
        EXPECT_EQ(qFromLittleEndian<quint32>(dib.constData()), v5 ? 124u : 40u);
        EXPECT_EQ(imageFromDib(dib).convertToFormat(QImage::Format_RGB32), image) << v5;
    }

    // What does not decode is no image; nor is a header announcing more rows
    // than the data holds (top-down or bottom-up, plain or run-length coded).
    QByteArray tall = makeDib(32, 0, {}, {});
    qToLittleEndian<qint32>(-100000000, tall.data() + 8);
    QByteArray tallUp = tall;
    qToLittleEndian<qint32>(100000000, tallUp.data() + 8);
    QByteArray tallRle = makeDib(8, 1, {qRgb(1, 2, 3)}, {});
    qToLittleEndian<qint32>(100000000, tallRle.data() + 8);
    for (const QByteArray &bad : {QByteArray(), QByteArray(40, '\0'), QByteArray("\xff\xff\xff\x7f", 4) + QByteArray(40, 'x'),
                                  makeDib(8, 0, {qRgb(1, 2, 3)}, {}).left(44), tall, tallUp, tallRle})
        EXPECT_TRUE(imageFromDib(bad).isNull());
}

TEST(ClipboardFormats, FileListsReadBackAndTheCountIsBoundedByTheData)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("top/sub")));
    QFile file(dir.filePath(QStringLiteral("top/sub/f\u00e9.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4005, 'x'));
    file.flush();
    ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC), QFileDevice::FileModificationTime));
    file.close();
    const QList<QFileInfo> entries{QFileInfo(dir.filePath(QStringLiteral("top"))),
                                   QFileInfo(dir.filePath(QStringLiteral("top/sub"))), QFileInfo(file.fileName())};
    const QByteArray list = writeFileList(entries, QDir(dir.path()));
    ASSERT_EQ(list.size(), 4 + 3 * FileEntrySize);
    const QVector<ClipboardFileLoader::Item> items = readFileList(list);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].name, QStringLiteral("top"));
    EXPECT_EQ(items[0].isFile, 0);
    EXPECT_EQ(items[1].name, QStringLiteral("top\\sub"));
    EXPECT_EQ(items[2].name, QStringLiteral("top\\sub\\f\u00e9.bin"));
    EXPECT_EQ(items[2].isFile, 1);
    EXPECT_EQ(items[2].size, 4005u);
    EXPECT_EQ(items[2].lastWriteTime, 133485408000000000ULL);

    // A count beyond the entries present reads only those present.
    QByteArray lying = list;
    qToLittleEndian<quint32>(0xFFFFFFFF, lying.data());
    EXPECT_EQ(readFileList(lying).size(), 3);
    EXPECT_EQ(readFileList(lying.left(4 + FileEntrySize + 100)).size(), 1);
    EXPECT_TRUE(readFileList(QByteArray("\x05\0", 2)).isEmpty());
    // A name of 260 units without a terminator is cut at 260.
    QByteArray longName = list.left(4 + FileEntrySize);
    qToLittleEndian<quint32>(1, longName.data());
    for (int i = 0; i < MaxFileNameLength; ++i)
        qToLittleEndian<quint16>('n', longName.data() + 4 + 72 + i * 2);
    EXPECT_EQ(readFileList(longName).value(0).name.size(), MaxFileNameLength);
}
