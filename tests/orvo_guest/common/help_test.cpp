/*
 * Exercises the general helpers of the guest program: version comparison, checks on the controlled
 * side's version, images, text measuring, JSON files, process names and small widget helpers. The
 * tests are mostly independent of each other. Those on controlled versions depend on process-wide
 * settings that choose between a release and a test environment, so their fixture resets these
 * around each test. The process tests put a fake process table in place, which also records the
 * programs that would be started.
 */
#include <fstream>
#include <sstream>

#include <QFontInfo>
#include <QJsonArray>
#include <QLabel>
#include <QScreen>
#include <gtest/gtest.h>

#include "modules/coreapp/common/localconfig.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/common/upgradedatahelper.h"
#include "platform/registry_settings.h"
#include "support/fake_processes.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {

using quillon::test::LogCapture;

TEST(HelpVersions, DottedVersionsCompareNumerically) {
    struct Case {
        const char *a;
        const char *b;
        bool less;
        bool lessOrEqual;
    };
    for (const Case &c : std::vector<Case>{
             {"2.4.0.9", "2.4.1.0", true, true},
             {"2.4.1", "2.4.1.0", false, true},
             {"2.4.1.0", "2.4.1", false, true},
             {"9.9.9.9", "10.0.0.0", true, true},
             {"1.2.3.4.5", "0.0.0.1", true, true}, // five parts read as 0.0.0.0
             {"", "0.0.0.0", false, true},
             {"1.x.3.4", "1.0.3.4", false, true},
         }) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Upgrade::versionLessThan(c.a, c.b), c.less);
        EXPECT_EQ(Upgrade::versionLessOrEqual(c.a, c.b), c.lessOrEqual);
    }
    // The validity check is stricter than the comparison: exactly four numeric parts are required,
    // although a leading space is tolerated. A text such as 1.2.3 can thus be compared but is not
    // a valid name.
    for (const auto &[text, valid] : std::vector<std::pair<const char *, bool>>{{"4.26.0.8200", true},
                                                                                {"1.2.3", false},
                                                                                {"1.2.x.4", false},
                                                                                {"1.2.3.4.5", false},
                                                                                {" 1.2.3.4", true},
                                                                                {"", false}}) {
        EXPECT_EQ(Upgrade::isValidVersionName(text), valid) << text;
    }
}

// The settings and the helper flags are shared by the whole process. Resetting before each test
// drops what earlier tests left, and resetting afterwards keeps the test-environment switches from
// leaking into later ones.
class ControlledVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Common::LocalConfig::resetForTesting();
        Common::resetHelperFlagsForTesting();
    }
    void TearDown() override {
        Common::LocalConfig::resetForTesting();
        Common::resetHelperFlagsForTesting();
    }
};

TEST_F(ControlledVersionTest, ReleaseEnvironmentTables) {
    LogCapture log;
    // An empty version is refused before anything is compared, so not even the usual line with the
    // lowest version is logged.
    EXPECT_FALSE(Common::checkControlledVersionSupport(""));
    EXPECT_EQ(log.text(), "");
    const std::pair<const char *, bool> transfer[] = {{"2.4.1.0", true}, {"2.4.0.99", false}, {"4.0.0.0", true}};
    for (const auto &[version, ok] : transfer) {
        EXPECT_EQ(Common::checkControlledVersionSupport(version), ok) << version;
    }
    EXPECT_TRUE(log.has("info", "Release env, lowest support version: 2.4.1.0, controlled version: 2.4.0.99"));
    const std::pair<const char *, bool> multi[] = {
        {"3.9.9.9", false}, {"4.0.0.0", true}, {"255.255.255.255", true}, {"", false}};
    for (const auto &[version, ok] : multi) {
        EXPECT_EQ(Common::checkControlledSupportMultiScreen(version), ok) << version;
    }
    EXPECT_EQ(log.count("Version is 255, support"), 0);
}

TEST_F(ControlledVersionTest, TestEnvironmentTables) {
    // Both switches are set before the first check, so the checks below run with the test tables.
    platform::RegistrySettings("HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvora\\QuillonLiteSetup")
        .setValue("report_test_env", "true");
    Common::setCommonSettingInt("file_transfer_test", 1);
    LogCapture log;
    // The lowest version is the program's own.
    EXPECT_FALSE(Common::checkControlledVersionSupport("4.24.0.1"));
    EXPECT_TRUE(Common::checkControlledVersionSupport("255.255.255.255"));
    EXPECT_TRUE(log.has("info", "Test env, lowest support version: 4.25.0.8100, controlled version: 4.24.0.1"));
    EXPECT_TRUE(Common::checkControlledSupportMultiScreen("255.255.255.255"));
    EXPECT_TRUE(log.has("info", "Version is 255, support"));
    EXPECT_FALSE(Common::checkControlledSupportMultiScreen("3.0.0.0"));
}

TEST(HelpImages, QrCodesAreModuleSquaresWithoutQuietZone) {
    // A short text fits version 1 (21 modules) at the high correction level.
    const QImage image = Common::createQrCodeImage("hello", 4);
    ASSERT_FALSE(image.isNull());
    // 21 modules of 4 pixels each make 84; a quiet zone would add to that.
    EXPECT_EQ(image.size(), QSize(84, 84));
    // The finder pattern's corner module is dark, its inner ring light.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));
    // Pixel (5, 5) lies inside module (1, 1), which covers pixels 4 to 7 both ways.
    EXPECT_EQ(image.pixelColor(4 * 1 + 1, 4 * 1 + 1), QColor(Qt::white));
    EXPECT_TRUE(Common::createQrCodeImage("", 4).isNull());
    EXPECT_TRUE(Common::createQrCodeImage("x", 0).isNull());
    // 3000 bytes are more than the largest QR symbol can hold at any correction level, so the
    // encoder's failure comes back as a null image, like empty text and a module size of 0.
    EXPECT_TRUE(Common::createQrCodeImage(QString(3000, 'a'), 1).isNull());
}

TEST(HelpImages, SvgRenderingScalesByTheRatio) {
    const QString svg = QString::fromStdString((quillon::test::makeTempDir("svg") / "box.svg").string());
    std::ofstream(svg.toStdString())
        << R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="#ff0000"/></svg>)";
    // The size is given in logical units and multiplied by the ratio: 15 and 9 become 22.5 and
    // 13.5 device pixels before rounding.
    const QPixmap pixmap = Common::renderSvgToPixmap(1.5, QSize(15, 9), svg);
    EXPECT_EQ(pixmap.size(), QSize(23, 14)); // 22.5 and 13.5 rounded away from zero
    EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 1.5);
    EXPECT_EQ(pixmap.toImage().pixelColor(10, 7), QColor(Qt::red));

    QPixmap square(40, 20);
    square.fill(Qt::red);
    const QPixmap blurred = Common::blurPixmap(square, 4, true);
    EXPECT_EQ(blurred.size(), square.size());
    // In the middle of an evenly red picture all neighbours are red too, so blurring must not
    // change it. The edges are left unchecked, since there the blur may mix in the outside.
    EXPECT_EQ(blurred.toImage().pixelColor(20, 10).red(), 255);
    // Equal cache keys mean the same pixel data: radius 0 hands the pixmap back without painting a
    // copy.
    EXPECT_EQ(Common::blurPixmap(pixmap, 0, false).cacheKey(), pixmap.cacheKey());
}

TEST(HelpText, InterfaceFontIsSubstitutedAndMeasured) {
    const QFont font = Common::interfaceFont(14, QFont::Normal);
    // QFontInfo reports the font really in use, not the one requested, so this fails if the
    // substitution does not take effect on the machine.
    EXPECT_EQ(QFontInfo(font).family(), "WenQuanYi Micro Hei");
    const QString text = "Remote assistance";
    const int width = QFontMetrics(font).horizontalAdvance(text);
    EXPECT_EQ(Common::getTextWidth(text, 14, QFont::Normal), width);

    int measured = -1;
    // A limit equal to the text's width still fits, so nothing is cut. The last argument receives
    // the width of the returned text, not the limit.
    EXPECT_EQ(Common::elideText(text, width, 14, Qt::ElideRight, QFont::Normal, &measured), text);
    EXPECT_EQ(measured, width);
    const QString cut = Common::elideText(text, width / 2, 14, Qt::ElideRight, QFont::Normal, &measured);
    EXPECT_EQ(cut, QFontMetrics(font).elidedText(text, Qt::ElideRight, width / 2));
    EXPECT_EQ(measured, QFontMetrics(font).horizontalAdvance(cut));
    EXPECT_LE(measured, width / 2);
}

TEST(HelpFiles, JsonFilesAreObjectsWrittenWhole) {
    const std::string dir = quillon::test::makeTempDir("json").string();
    // Neither "sub" nor "deeper" exists yet; writing has to create both.
    const std::string path = dir + "/sub/deeper/data.json";
    QJsonObject object{{"a", 1}, {"b", "text"}};
    ASSERT_TRUE(Common::writeJsonFile(path, object));
    EXPECT_EQ(Common::readJsonFile(path), object);
    std::stringstream raw;
    raw << std::ifstream(path, std::ios::binary).rdbuf();
    // Lines end in CRLF. The file is read in binary mode so that the bytes are seen as written.
    EXPECT_NE(raw.str().find("\r\n"), std::string::npos);

    // An array is valid JSON but not an object, so it reads as an empty object, the same answer as
    // for a missing file.
    std::ofstream(dir + "/array.json") << "[1,2]";
    EXPECT_TRUE(Common::readJsonFile(dir + "/array.json").isEmpty());
    EXPECT_TRUE(Common::readJsonFile(dir + "/missing.json").isEmpty());
    // The explicit length keeps the zero byte: 7 characters of JSON, the zero and 7 of "garbage"
    // make 15. Reading must stop at the zero, or the rest would spoil the parse.
    std::ofstream(dir + "/nul.json", std::ios::binary) << std::string("{\"k\":2}\0garbage", 15);
    EXPECT_EQ(Common::readJsonFile(dir + "/nul.json").value("k").toInt(), 2);
    // A folder in the file's place cannot be written.
    EXPECT_FALSE(Common::writeJsonFile(dir + "/sub", object));
}

TEST(HelpProcesses, NamesAndParentsFromTheSnapshot) {
    quillon::test::FakeProcessApi fake;
    fake.add(4, "kernel_task", {}, 1);
    // The last argument is the parent's id: 500 is a child of 4.
    fake.add(500, "QuillonLiteInner", {}, 4);
    char16_t buffer[64];
    // Ids 8 and 0 are not in the fake table; their names are fixed. Id 4 gets its name from the
    // table.
    EXPECT_TRUE(Common::getProcessNameById(8, buffer, 64));
    EXPECT_EQ(std::u16string(buffer), u"System");
    EXPECT_TRUE(Common::getProcessNameById(0, buffer, 64));
    EXPECT_EQ(std::u16string(buffer), u"System Idle Process");
    EXPECT_TRUE(Common::getProcessNameById(4, buffer, 64));
    EXPECT_EQ(std::u16string(buffer), u"kernel_task");
    // On failure the buffer is still filled, with a text that says so; callers must look at the
    // result to tell it from a name.
    EXPECT_FALSE(Common::getProcessNameById(77, buffer, 64));
    EXPECT_EQ(std::u16string(buffer), u"unknown(OpenProcess error)");
    // A buffer of 5 holds four characters and the terminator. Cutting the name short still counts
    // as success.
    EXPECT_TRUE(Common::getProcessNameById(500, buffer, 5));
    EXPECT_EQ(std::u16string(buffer), u"Quil");
    EXPECT_EQ(Common::getParentProcessId(500), 4);
    EXPECT_EQ(Common::getParentProcessId(77), -1);
    EXPECT_EQ(Common::getParentProcessName(500), u"kernel_task");
    EXPECT_EQ(Common::getParentProcessName(77), u"");
}

TEST(HelpProcesses, ExplorerOpensTheFolderOfAnExistingFile) {
    quillon::test::FakeProcessApi fake;
    const std::string dir = quillon::test::makeTempDir("shown").string();
    std::ofstream(dir + "/file.txt") << "x";
    LogCapture log;
    EXPECT_FALSE(Common::openExplorerFile(QString::fromStdString(dir + "/none.txt")));
    EXPECT_TRUE(log.has("info", "File not exist, path: " + dir + "/none.txt"));
    EXPECT_TRUE(Common::openExplorerFile(QString::fromStdString(dir + "/file.txt")));
    // One entry after two calls: the missing file started nothing. The argument is the folder, not
    // the file.
    ASSERT_EQ(fake.spawned.size(), 1u);
    EXPECT_EQ(fake.spawned[0], (std::vector<std::string>{"xdg-open", dir}));
}

TEST(HelpMisc, SmallHelpers) {
    EXPECT_EQ(Common::scaled(7), 7);
    EXPECT_EQ(Common::scaled(-3), -3);
    // Id 2 appears twice and the first match wins, giving 20. An id that is not listed gives -1.
    const std::vector<Common::ScreenTrack> screens{{1, 10}, {2, 20}, {2, 30}};
    EXPECT_EQ(Common::getScreenVideoTrackIndex(screens, 2), 20);
    EXPECT_EQ(Common::getScreenVideoTrackIndex(screens, -1), -1);
    EXPECT_EQ(Common::getScreenVideoTrackIndex(screens, 9), -1);
    const QString guid = Common::createGuidString();
    // 32 hex digits and 4 hyphens, so without the braces that QUuid adds by default.
    EXPECT_EQ(guid.size(), 36);
    EXPECT_EQ(guid, guid.toLower());

    QLabel label;
    EXPECT_DOUBLE_EQ(Common::getDevicePixelRatio(nullptr, true), 1.0);
    EXPECT_EQ(Common::getDevicePixelRatioInt(&label), 1);
    EXPECT_FALSE(Common::isCursorInWidget(&label)); // hidden
    label.resize(100, 40);
    Common::moveToScreenCenter(&label);
    const QRect area = Common::getWidgetScreen(&label, false)->availableGeometry();
    // The label was resized to 100 wide, so half of the remaining width of the available area lies
    // to its left.
    EXPECT_EQ(label.x(), area.x() + (area.width() - 100) / 2);

    ASSERT_NE(Common::getNetworkAccessManager(), nullptr);
    // After the release the getter returns null and does not create a new manager, so later code
    // in the process must not count on one. A second release is harmless.
    Common::releaseNetworkAccessManager();
    EXPECT_EQ(Common::getNetworkAccessManager(), nullptr);
    Common::releaseNetworkAccessManager();
}

} // namespace
