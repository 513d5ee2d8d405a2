// Log collection: the archive of the install tree's log folders, its upload
// to the file picker and the user-log report through the crash reporter.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <Poco/Zip/ZipArchive.h>
#include <QProcess>
#include <QProcessEnvironment>

#include "biz_common/vrel-business/src/vrelhttprequest.h"
#include "mainmodel_fixture.h"
#include "modules/coreapp/mainframe/model/log_archive.h"
#include "modules/coreapp/utils/data_report/crash_report.h"
#include "modules/coreapp/utils/global_config.h"
#include "platform/child_environment.h"
#include "platform/sysroot.h"
#include "support/command_output.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/test_in_own_process.h"

using namespace mainmodel_test;
using namespace std::chrono_literals;
using quillon::test::LogCapture;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Entry names of a zip file, with the uncompressed text of each file.
std::map<std::string, std::string> zipEntries(const fs::path &zip) {
    std::ifstream in(zip, std::ios::binary);
    Poco::Zip::ZipArchive archive(in);
    std::map<std::string, std::string> out;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
        out[it->first] = std::to_string(it->second.getUncompressedSize());
    }
    return out;
}

std::set<std::string> entryNames(const std::map<std::string, std::string> &entries) {
    std::set<std::string> out;
    for (const auto &[name, size] : entries) {
        out.insert(name);
    }
    return out;
}

std::string fromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Python's zipfile (Debian's, as setup installs it) decodes every name of an entry marked UTF-8 (and refuses
// the archive when one is not), checks every entry's CRC and reads each one.
constexpr const char *kReadEveryEntry = R"(
import sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
if archive.testzip() is not None:
    sys.exit(3)
for info in archive.infolist():
    print(info.filename.encode("utf-8").hex(), archive.read(info).hex())
)";

// The archive as other zip readers see it: unzip's test and Python's zipfile
// must both accept it whole. Entry name -> content.
std::map<std::string, std::string> checkedArchive(const fs::path &zip) {
    platform::ChildEnvironment environment;
    int status = -1;
    quillon::test::commandOutput({"unzip", "-tqq", zip.string()}, environment, 120s, &status);
    EXPECT_EQ(status, 0) << "unzip -t refuses " << zip;
    const std::string listing = quillon::test::commandOutput({"/usr/bin/python3", "-c", kReadEveryEntry, zip.string()},
                                                             environment, 120s, &status);
    EXPECT_EQ(status, 0) << "Python's zipfile refuses " << zip;
    std::map<std::string, std::string> entries;
    std::istringstream lines(listing);
    for (std::string name, content; lines >> name;) {
        content.clear();
        if (lines.peek() == ' ') {
            lines.get();
            if (lines.peek() != '\n') {
                lines >> content;
            }
        }
        entries[fromHex(name)] = fromHex(content);
    }
    return entries;
}

// The files below a folder, with their contents.
std::map<std::string, std::string> filesBelow(const fs::path &folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            std::ifstream in(it->path(), std::ios::binary);
            out[it->path().lexically_relative(folder).string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// Runs `work` on a thread of its own that cannot read past file permissions,
// as a person's process cannot (the tests may run as root, whose capabilities
// read any file). False when the capabilities cannot be dropped.
bool runWithoutReadingPastPermissions(const std::function<void()> &work) {
    bool dropped = false;
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0}; // 0: this thread alone
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            dropped = ::syscall(SYS_capset, &header, data) == 0;
        }
        if (dropped) {
            work();
        }
    });
    thread.join();
    return dropped;
}

const std::string kSecret = "-----BEGIN OPENSSH PRIVATE KEY----- the user's own";

void writeSecret(const fs::path &folder) {
    writeFile(folder / "id_rsa", kSecret);
}

std::vector<fs::path> archiveFolderLeftovers(const fs::path &folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string() != "Log" && it->path().filename().string() != "log") {
            out.push_back(it->path());
        }
    }
    return out;
}

// An install tree of its own in the test's sysroot.
class LogArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = quillon::test::makeTempDir("install");
        MainModel::setInstallRootDir((root / "").u16string());
        // The program's own log folder, as the rotating log names it.
        writeFile(root / "log/client/Log/log_1.txt", "client line\r\n");
    }
    void TearDown() override { MainModel::setInstallRootDir(u""); }

    fs::path archive(const std::string &name = "a.zip") const { return root / "log/client" / name; }

    fs::path root;
};

} // namespace

TEST_F(LogArchiveTest, CollectsTheProgramsLogsAloneWhenNoComponentIsInstalled) {
    std::u16string path;
    ASSERT_EQ(createLogZipFile(u"a.zip", &path), 0);
    EXPECT_EQ(fs::path(path), archive());
    EXPECT_EQ(entryNames(zipEntries(archive())), (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt"}));
    EXPECT_EQ(zipEntries(archive())["ZqLiteLog/log_1.txt"], "13");
}

TEST_F(LogArchiveTest, FindsEveryComponentFolderWhateverItsLetterCase) {
    writeFile(root / "log/SERVER/LOG/s.txt", "s");
    writeFile(root / "log/upgrade/Log/u.txt", "u");
    writeFile(root / "log/Service/log/sub/v.txt", "v");
    writeFile(root / "log/Launcher/log/l.txt", "l");
    writeFile(root / "Plugins/Log/Tarnix_Helper_Plugin/LOG/p.txt", "p");
    writeFile(fs::path(platform::tempPathWithSeparator()) / "quillonlite/setup.log", "i");
    LogCapture log;
    ASSERT_EQ(createLogZipFile(u"a.zip"), 0);
    EXPECT_EQ(entryNames(zipEntries(archive())),
              (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt", "ServerLog/", "ServerLog/s.txt",
                                     "UpgradeLog/", "UpgradeLog/u.txt", "ServiceLog/", "ServiceLog/sub/",
                                     "ServiceLog/sub/v.txt", "LauncherLog/", "LauncherLog/l.txt", "TarnixPluginLog/",
                                     "TarnixPluginLog/p.txt", "InstallLog/", "InstallLog/setup.log"}));
    EXPECT_EQ(log.count("upload installLog log: "), 1);
}

TEST_F(LogArchiveTest, SkipsAComponentWithoutLogsAndLinksInsideLogFolders) {
    fs::create_directories(root / "log/server"); // installed, never ran
    writeFile(root / "secret.txt", "not a log");
    fs::create_symlink(root / "secret.txt", root / "log/client/Log/pulled.txt");
    fs::create_directory_symlink(root / "log/client/Log", root / "log/client/Log/loop");
    LogCapture log;
    ASSERT_EQ(createLogZipFile(u"a.zip"), 0);
    EXPECT_EQ(entryNames(zipEntries(archive())), (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt"}));
    EXPECT_EQ(log.count("log folder missing, skipped"), 1);
    EXPECT_EQ(log.count("log archive skips link"), 2);
}

TEST_F(LogArchiveTest, ReplacesAnArchiveOfTheSameName) {
    writeFile(archive(), "old content that is no zip");
    ASSERT_EQ(createLogZipFile(u"a.zip"), 0);
    EXPECT_EQ(entryNames(zipEntries(archive())).count("ZqLiteLog/log_1.txt"), 1u);
}

TEST_F(LogArchiveTest, RefusesWithoutTheProgramsLogsOrAtTheFileSystemRoot) {
    LogCapture log;
    fs::remove_all(root / "log/client/Log");
    fs::create_directories(root / "log/client");
    EXPECT_EQ(createLogZipFile(u"a.zip"), 1);
    EXPECT_EQ(log.count("upload log error: "), 1);

    for (const char16_t *refused : {u"/", u"//"}) {
        MainModel::setInstallRootDir(refused);
        std::u16string path = u"unchanged";
        EXPECT_EQ(createLogZipFile(u"a.zip", &path), 1);
        EXPECT_EQ(path, u"unchanged");
        EXPECT_TRUE(logArchiveFolder().empty());
    }
}

// The upload reads the archive from the client log folder as written there:
// never through a link, never another folder's file, never a folder.
TEST_F(LogArchiveTest, TheUploadOpensOnlyTheArchiveItself) {
    ASSERT_EQ(createLogZipFile(u"a.zip"), 0);
    writeFile(root / "elsewhere.zip", "PK not the archive");
    fs::create_symlink(root / "elsewhere.zip", root / "log/client/linked.zip");
    fs::create_directories(root / "log/client/folder.zip");
    const std::shared_ptr<const VrelBodyFile> opened = openLogArchive(u"a.zip");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->size(), fs::file_size(archive()));
    std::string read;
    EXPECT_EQ(opened->read([&read](const char *data, size_t size) { read.append(data, size); }), 0);
    std::ifstream in(archive(), std::ios::binary);
    EXPECT_TRUE(read == std::string(std::istreambuf_iterator<char>(in), {}));
    for (const char16_t *refused : {u"linked.zip", u"folder.zip", u"../elsewhere.zip", u"missing.zip", u""}) {
        EXPECT_EQ(openLogArchive(refused), nullptr);
    }
}

// Log folders, and the folders on the way to them, that are links to the
// person's own files elsewhere: whoever planted the link (another user in a
// shared sysroot), the archive never carries what it names. Each case has a
// sysroot of its own: in a process of its own, where the test changes
// QUILLON_SYSROOT before any thread reads it.
QUILLON_TEST_F_IN_ITS_OWN_PROCESS(LogArchiveTest, HostileLayoutsNeverCarryAFileFromElsewhere) {
    struct Layout {
        fs::path root;    // the install root, with the program's own log
        fs::path sysroot; // the simulated host, in a folder every user may write to
        fs::path home;    // the person's own files: ~/.ssh/id_rsa and the like
    };
    const auto link = [](const fs::path &target, const fs::path &at) {
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(target, at);
    };
    const auto sshLinkAt = [&](const fs::path &at) {
        return [&, at](const Layout &l) {
            writeSecret(l.home / ".ssh");
            link(l.home / ".ssh", l.root / at);
        };
    };
    const std::set<std::string> clientOnly{"ZqLiteLog/", "ZqLiteLog/log_1.txt"};
    struct Case {
        const char *name;
        std::function<void(const Layout &)> plant;
        int rc;
        std::set<std::string> entries;
    } cases[] = {
        {"the server's folder",
         [&](const Layout &l) {
             writeSecret(l.home / "srv/log");
             link(l.home / "srv", l.root / "log/server");
         },
         0, clientOnly},
        {"the server's log folder", sshLinkAt("log/server/log"), 0, clientOnly},
        {"the server's log folder in other letter case", sshLinkAt("log/SERVER/LOG"), 0, clientOnly},
        {"the upgrader's log folder", sshLinkAt("log/Upgrade/log"), 0, clientOnly},
        {"the service's log folder", sshLinkAt("log/service/Log"), 0, clientOnly},
        {"the launcher's log folder", sshLinkAt("log/launcher/log"), 0, clientOnly},
        {"the plug-in's log folder", sshLinkAt("plugins/log/tarnix_helper_plugin/log"), 0, clientOnly},
        {"the plug-ins folder",
         [&](const Layout &l) {
             writeSecret(l.home / "p/log/tarnix_helper_plugin/log");
             link(l.home / "p", l.root / "plugins");
         },
         0, clientOnly},
        {"the program's own log folder",
         [&](const Layout &l) {
             fs::remove_all(l.root / "log/client/Log");
             sshLinkAt("log/client/Log")(l);
             writeFile(l.root / "log/server/log/s.txt", "s");
         },
         0,
         {"ServerLog/", "ServerLog/s.txt"}},
        {"the installer's folder, planted by another user",
         [&](const Layout &l) {
             writeSecret(l.home / ".ssh");
             link(l.home / ".ssh", l.sysroot / "Temp/QuillonLite");
             ASSERT_EQ(::lchown((l.sysroot / "Temp/QuillonLite").c_str(), 65534, 65534), 0);
         },
         0, clientOnly},
        {"the installer's folder in other letter case",
         [&](const Layout &l) {
             writeSecret(l.home / ".ssh");
             link(l.home / ".ssh", l.sysroot / "Temp/quillonLITE");
         },
         0, clientOnly},
        {"the shared temporary folder",
         [&](const Layout &l) {
             writeSecret(l.home / "t/QuillonLite");
             fs::remove(l.sysroot / "Temp");
             link(l.home / "t", l.sysroot / "Temp");
         },
         0, clientOnly},
        // The archive would be written where the link points: nothing is.
        {"the client log folder the archive goes to",
         [&](const Layout &l) {
             writeSecret(l.home / "c/Log");
             fs::remove_all(l.root / "log/client");
             link(l.home / "c", l.root / "log/client");
         },
         1,
         {}},
        {"the log folder",
         [&](const Layout &l) {
             writeSecret(l.home / "l/client/Log");
             fs::remove_all(l.root / "log");
             link(l.home / "l", l.root / "log");
         },
         1,
         {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(n++);
        Layout l{quillon::test::makeTempDir("install-" + tag), quillon::test::makeTempDir("shared-" + tag),
                 quillon::test::makeTempDir("home-" + tag)};
        fs::permissions(l.sysroot, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(l.sysroot / "Temp");
        fs::permissions(l.sysroot / "Temp", fs::perms::all | fs::perms::sticky_bit);
        quillon::test::EnvScope env;
        env.set("QUILLON_SYSROOT", l.sysroot.string());
        MainModel::setInstallRootDir((l.root / "").u16string());
        writeFile(l.root / "log/client/Log/log_1.txt", "client line\r\n");
        c.plant(l);
        const std::map<std::string, std::string> homeBefore = filesBelow(l.home);
        LogCapture log;
        std::u16string path;
        const int rc = createLogZipFile(u"a.zip", &path);
        EXPECT_EQ(rc, c.rc) << log.text();
        EXPECT_EQ(filesBelow(l.home), homeBefore) << "written where a link points";
        if (rc != 0 || c.rc != 0) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(path))));
            continue;
        }
        EXPECT_GE(log.count("is a link, skipped"), 1) << log.text();
        const std::map<std::string, std::string> entries = checkedArchive(fs::path(path));
        EXPECT_EQ(entryNames(entries), c.entries);
        for (const auto &[name, content] : entries) {
            EXPECT_EQ(content.find(kSecret), std::string::npos) << name;
        }
    }
}

// Without a planted link, the installer's folder in the shared temporary
// folder is collected as it is (in a process of its own: it names the sysroot).
QUILLON_TEST_F_IN_ITS_OWN_PROCESS(LogArchiveTest, TheInstallersFolderInASharedSysrootIsCollected) {
    const fs::path shared = quillon::test::makeTempDir("shared");
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    quillon::test::EnvScope env;
    env.set("QUILLON_SYSROOT", shared.string());
    writeFile(shared / "Temp/QuillonLite/setup.log", "installed");
    std::u16string path;
    ASSERT_EQ(createLogZipFile(u"a.zip", &path), 0);
    const std::map<std::string, std::string> entries = checkedArchive(fs::path(path));
    EXPECT_EQ(entryNames(entries),
              (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt", "InstallLog/", "InstallLog/setup.log"}));
    EXPECT_EQ(entries.at("InstallLog/setup.log"), "installed");
}

// The rotating log removes its oldest file while the logs are collected: one
// removed after the folder was listed is left out, one removed after it was
// opened is read whole, and one that grows is read as it was when opened.
TEST_F(LogArchiveTest, FilesThatChangeWhileTheArchiveIsMadeDoNotFailIt) {
    std::map<std::string, std::string> expected{{"ZqLiteLog/", ""}, {"ZqLiteLog/sub/", ""}};
    for (int i = 0; i < 10; ++i) {
        const std::string name = "rotated_" + std::to_string(i) + ".txt";
        const std::string text(4096 + i, static_cast<char>('a' + i));
        writeFile(root / "log/client/Log" / name, text);
        expected["ZqLiteLog/" + name] = text;
    }
    writeFile(root / "log/client/Log/log_1.txt", "client line\r\n");
    expected["ZqLiteLog/log_1.txt"] = "client line\r\n";
    writeFile(root / "log/client/Log/sub/kept.txt", "kept");
    expected["ZqLiteLog/sub/kept.txt"] = "kept";
    writeFile(root / "log/client/Log/gone/x.txt", "x");
    expected.erase("ZqLiteLog/rotated_2.txt");
    setLogArchiveStepForTest([&](const std::string &entry, bool opened) {
        if (!opened && entry == "ZqLiteLog/rotated_2.txt") {
            fs::remove(root / "log/client/Log/rotated_2.txt");
        } else if (!opened && entry == "ZqLiteLog/gone") {
            fs::remove_all(root / "log/client/Log/gone");
        } else if (opened && entry == "ZqLiteLog/rotated_5.txt") {
            fs::remove(root / "log/client/Log/rotated_5.txt");
        } else if (opened && entry == "ZqLiteLog/rotated_7.txt") {
            std::ofstream(root / "log/client/Log/rotated_7.txt", std::ios::app) << "written meanwhile";
        }
    });
    LogCapture log;
    std::u16string path;
    const int rc = createLogZipFile(u"a.zip", &path);
    setLogArchiveStepForTest(nullptr);
    ASSERT_EQ(rc, 0) << log.text();
    EXPECT_EQ(checkedArchive(fs::path(path)), expected);
    EXPECT_EQ(log.count("log archive skips ZqLiteLog/rotated_2.txt: it is gone"), 1) << log.text();
    EXPECT_EQ(log.count("log archive skips ZqLiteLog/gone: it is gone"), 1) << log.text();
}

// Names a Linux folder may hold but a zip entry may not, and a file the
// person may not read: the archive carries every other file, each under a
// name of its own that every zip reader takes.
TEST_F(LogArchiveTest, OddNamesAndUnreadableFilesDoNotBreakTheArchive) {
    struct Name {
        std::string onDisk;
        std::string entry; // empty: left out
    };
    struct Case {
        const char *name;
        std::vector<Name> names;
        std::vector<std::string> folders; // entries of the folders on the way
    } cases[] = {
        {"a backslash", {{"back\\slash.log", "back%5Cslash.log"}}, {}},
        {"bytes that are no UTF-8",
         {{"latin1-\xe9t\xe9.log", "latin1-%E9t%E9.log"}, {"cut-\xe6\x97.log", "cut-%E6%97.log"}},
         {}},
        {"a folder whose name is no UTF-8",
         {{"\xff\xfe-folder/inner.log", "%FF%FE-folder/inner.log"}},
         {"%FF%FE-folder/"}},
        {"names that would meet once escaped",
         {{"a-\xe9.log", "a-%E9.log"},
          {"a-%E9.log", "a-%25E9.log"},
          {"a-%25E9.log", "a-%2525E9.log"},
          {"50%.log", "50%.log"},
          {"caf\xc3\xa9.log", "caf\xc3\xa9.log"}},
         {}},
        {"a file the person may not read", {{"service.log", ""}}, {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path install = quillon::test::makeTempDir("odd-" + std::to_string(n++));
        MainModel::setInstallRootDir((install / "").u16string());
        const fs::path logs = install / "log/client/Log";
        writeFile(logs / "log_1.txt", "client line\r\n");
        std::map<std::string, std::string> expected{{"ZqLiteLog/", ""}, {"ZqLiteLog/log_1.txt", "client line\r\n"}};
        for (const std::string &folder : c.folders) {
            expected["ZqLiteLog/" + folder] = "";
        }
        for (const Name &name : c.names) {
            writeFile(logs / name.onDisk, name.onDisk);
            if (name.entry.empty()) {
                fs::permissions(logs / name.onDisk, fs::perms::none);
            } else {
                expected["ZqLiteLog/" + name.entry] = name.onDisk;
            }
        }
        LogCapture log;
        std::u16string path;
        int rc = -1;
        ASSERT_TRUE(runWithoutReadingPastPermissions([&] { rc = createLogZipFile(u"a.zip", &path); }))
            << "this thread's capabilities cannot be dropped";
        EXPECT_EQ(rc, 0) << log.text();
        if (rc != 0) {
            continue;
        }
        EXPECT_EQ(checkedArchive(fs::path(path)), expected);
        for (const Name &name : c.names) {
            if (name.entry.empty()) {
                EXPECT_TRUE(log.has("warning", "log archive skips ZqLiteLog/" + name.onDisk + ": Permission denied"))
                    << log.text();
            }
        }
    }
}

// A FIFO or a socket among the logs, even one put in place of a listed file,
// is left out without waiting for a writer.
TEST_F(LogArchiveTest, SpecialFilesAreLeftOutWithoutWaiting) {
    const fs::path logs = root / "log/client/Log";
    ASSERT_EQ(::mkfifo((logs / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (logs / "sock").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    writeFile(logs / "swapped.log", "about to become a FIFO");
    setLogArchiveStepForTest([&](const std::string &entry, bool opened) {
        if (!opened && entry == "ZqLiteLog/swapped.log") {
            fs::remove(logs / "swapped.log");
            ::mkfifo((logs / "swapped.log").c_str(), 0600);
        }
    });
    LogCapture log;
    std::u16string path;
    const int rc = createLogZipFile(u"a.zip", &path);
    setLogArchiveStepForTest(nullptr);
    ::close(sock);
    ASSERT_EQ(rc, 0) << log.text();
    EXPECT_EQ(entryNames(checkedArchive(fs::path(path))), (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt"}));
    EXPECT_EQ(log.count("log archive skips special file: "), 2) << log.text();
    EXPECT_EQ(log.count("log archive skips ZqLiteLog/swapped.log: "), 1) << log.text();
}

// A collection that fails, wherever it fails, leaves no archive under the
// name, no earlier one and no part of one.
TEST_F(LogArchiveTest, AFailedCollectionLeavesNoArchive) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
    } cases[] = {
        {"the program's log folder is missing", [&] { fs::rename(root / "log/client/Log", root / "moved"); }},
        {"the collection fails half way",
         [&] {
             writeFile(root / "log/client/Log/log_2.txt", std::string(1 << 20, 'x'));
             setLogArchiveStepForTest([](const std::string &entry, bool opened) {
                 if (opened && entry == "ZqLiteLog/log_2.txt") {
                     throw std::runtime_error("disk full");
                 }
             });
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(archive(), "an earlier archive");
        c.arrange();
        LogCapture log;
        EXPECT_EQ(createLogZipFile(u"a.zip"), 1);
        setLogArchiveStepForTest(nullptr);
        EXPECT_EQ(log.count("upload log error: "), 1);
        EXPECT_EQ(archiveFolderLeftovers(root / "log/client"), std::vector<fs::path>{});
        if (fs::exists(root / "moved")) {
            fs::rename(root / "moved", root / "log/client/Log");
        }
    }
    // The same name afterwards: a complete archive again.
    ASSERT_EQ(createLogZipFile(u"a.zip"), 0);
    EXPECT_EQ(entryNames(checkedArchive(archive())),
              (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt", "ZqLiteLog/log_2.txt"}));
}

namespace {

// Descriptors this process holds now.
int openDescriptors() {
    int n = 0;
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(fds)) {
            n += entry->d_name[0] != '.';
        }
        ::closedir(fds);
    }
    return n - 1; // the listing's own
}

constexpr const char *kChildRoot = "QUILLON_LOG_ARCHIVE_CHILD_ROOT";
constexpr const char *kChildMode = "QUILLON_LOG_ARCHIVE_CHILD_MODE";

// This test program again, running LogArchiveChild.Collect on `root`: its
// output, once it has ended or been killed.
class CollectingChild {
public:
    CollectingChild(const fs::path &root, const char *mode) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildRoot, QString::fromStdString(root.string()));
        env.insert(kChildMode, mode);
        // The child's own sysroot inside this test's, which goes with it even
        // when the child is killed.
        env.insert("TMPDIR", QString::fromStdString(quillon::test::makeTempDir("child").string()));
        // The child's one test must run whichever shard of the run this is.
        env.remove("GTEST_TOTAL_SHARDS");
        env.remove("GTEST_SHARD_INDEX");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
                       {"--gtest_filter=LogArchiveChild.Collect"});
    }
    ~CollectingChild() {
        process_.kill();
        process_.waitForFinished(60000);
    }
    // Waits (bounded generously, for a loaded machine) until the child has
    // written `text`.
    bool waitFor(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            process_.waitForReadyRead(1000);
            output_ += process_.readAllStandardOutput().toStdString();
            if (process_.state() == QProcess::NotRunning) {
                output_ += process_.readAllStandardOutput().toStdString();
                break;
            }
        }
        return output_.find(text) != std::string::npos;
    }
    void kill() {
        process_.kill();
        process_.waitForFinished(60000);
    }
    bool finished() { return process_.waitForFinished(300000) || process_.state() == QProcess::NotRunning; }
    const std::string &output() const { return output_; }

private:
    QProcess process_;
    std::string output_;
};

} // namespace

// The collection as a child process of the tests below runs it.
TEST(LogArchiveChild, Collect) {
    const char *root = std::getenv(kChildRoot);
    const char *mode = std::getenv(kChildMode);
    if (!root || !mode) {
        GTEST_SKIP() << "only run as the child of the log archive's process tests";
    }
    MainModel::setInstallRootDir((fs::path(root) / "").u16string());
    std::vector<int> held;
    if (std::string(mode) == "killed") {
        // Half way through, long enough to be killed there.
        setLogArchiveStepForTest([](const std::string &entry, bool opened) {
            if (opened && entry == "ZqLiteLog/z.log") {
                std::printf("collecting\n");
                std::fflush(stdout);
                for (;;) {
                    ::pause();
                }
            }
        });
    } else {
        // Every descriptor in use, by some other thread of the program, just
        // before the collection opens a folder. (Deep enough that the folders
        // closed on the way out free the two descriptors the sanitizer's own
        // checks take.)
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = static_cast<rlim_t>(openDescriptors() + 64);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        setLogArchiveStepForTest([&held](const std::string &entry, bool opened) {
            if (!opened && entry == "ZqLiteLog/a/b/sub") {
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                    held.push_back(fd);
                }
            }
        });
    }
    std::u16string path;
    const int rc = createLogZipFile(u"log.zip", &path);
    setLogArchiveStepForTest(nullptr);
    for (const int fd : held) {
        ::close(fd);
    }
    std::printf("rc=%d archive=%d\n", rc, fs::exists(fs::symlink_status(fs::path(path))) ? 1 : 0);
}

// A collection killed half way leaves no part of its archive behind; the
// parts that earlier builds' killed collections left are removed by the next
// collection, and nothing else in the folder is.
TEST_F(LogArchiveTest, AKilledCollectionLeavesNothingBehind) {
    for (const char *name : {"a.log", "b.log", "c.log"}) {
        writeFile(root / "log/client/Log" / name, std::string(1 << 20, 'x'));
    }
    writeFile(root / "log/client/Log/z.log", "last");
    {
        CollectingChild child(root, "killed");
        ASSERT_TRUE(child.waitFor("collecting")) << child.output();
        child.kill();
    }
    EXPECT_EQ(archiveFolderLeftovers(root / "log/client"), std::vector<fs::path>{});

    const std::vector<std::string> earlier{".log.zip.0123456789abcdef.part",
                                           ".log_file_picker_1765800000000.zip.00000000deadbeef.part"};
    for (const std::string &name : earlier) {
        writeFile(root / "log/client" / name, "PK part of an archive");
    }
    writeFile(root / "log/client/.notes.txt.0123456789abcdef.part", "not an archive");
    LogCapture log;
    std::u16string path;
    ASSERT_EQ(createLogZipFile(u"log.zip", &path), 0) << log.text();
    EXPECT_EQ(checkedArchive(fs::path(path)).at("ZqLiteLog/z.log"), "last");
    std::vector<fs::path> left = archiveFolderLeftovers(root / "log/client");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{root / "log/client/.notes.txt.0123456789abcdef.part", fs::path(path)}));
    EXPECT_EQ(log.count("log archive removed 2 parts of earlier collections"), 1) << log.text();
}

// A deep tree is collected whole with a few descriptors open at any time,
// however deep it is: one a level would use up the table of a process limited
// to 1,024 at a depth of about a thousand, and this depth already shows the
// difference (the archive's own cost grows with the square of the depth).
TEST_F(LogArchiveTest, ADeepTreeIsCollectedWholeWithFewDescriptors) {
    constexpr int kDepth = 400;
    fs::path folder = root / "log/client/Log";
    std::string entry = "ZqLiteLog";
    std::set<std::string> expected{"ZqLiteLog/", "ZqLiteLog/log_1.txt"};
    for (int depth = 1; depth <= kDepth; ++depth) {
        folder /= "d";
        entry += "/d";
        writeFile(folder / "m", std::to_string(depth));
        expected.insert(entry + "/");
        expected.insert(entry + "/m");
    }
    const int before = openDescriptors();
    int most = before;
    setLogArchiveStepForTest([&](const std::string &, bool) { most = std::max(most, openDescriptors()); });
    LogCapture log;
    const int rc = createLogZipFile(u"a.zip");
    setLogArchiveStepForTest(nullptr);
    ASSERT_EQ(rc, 0) << log.text();
    EXPECT_LE(most - before, 16);
    EXPECT_EQ(entryNames(zipEntries(archive())), expected);
}

// With every descriptor in use, a folder cannot be opened: the archive would
// lack it, and the collection fails instead of passing the rest for the whole.
TEST_F(LogArchiveTest, ACollectionThatCannotOpenAFolderFails) {
    writeFile(root / "log/client/Log/a/b/sub/s.log", "s");
    CollectingChild child(root, "descriptors");
    ASSERT_TRUE(child.waitFor("archive=")) << child.output();
    EXPECT_NE(child.output().find("rc=1 archive=0"), std::string::npos) << child.output();
    EXPECT_EQ(archiveFolderLeftovers(root / "log/client"), std::vector<fs::path>{});
}

namespace {

constexpr uid_t kOtherUser = 65534;

// The collection's view of the archive that other zip readers also take: its
// comment, and each entry's size and last bytes.
constexpr const char *kCommentAndTails = R"(
import sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
print(archive.comment.hex())
for info in archive.infolist():
    with archive.open(info) as entry:
        entry.seek(max(0, info.file_size - 32))
        print(info.filename.encode("utf-8").hex(), info.file_size, entry.read().hex())
)";

struct EntryTail {
    uint64_t size = 0;
    std::string tail; // the last 32 bytes at most
};

std::map<std::string, EntryTail> entryTails(const fs::path &zip, std::string *comment) {
    platform::ChildEnvironment environment;
    int status = -1;
    const std::string listing = quillon::test::commandOutput({"/usr/bin/python3", "-c", kCommentAndTails, zip.string()},
                                                             environment, 120s, &status);
    EXPECT_EQ(status, 0) << "Python's zipfile refuses " << zip;
    std::istringstream lines(listing);
    std::string line;
    std::getline(lines, line);
    *comment = fromHex(line);
    std::map<std::string, EntryTail> out;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        EntryTail entry;
        std::string tail;
        fields >> name >> entry.size >> tail;
        entry.tail = fromHex(tail);
        out[fromHex(name)] = entry;
    }
    return out;
}

// Hands a folder and everything below it to the other user.
void giveToOtherUser(const fs::path &folder) {
    ASSERT_EQ(::lchown(folder.c_str(), kOtherUser, kOtherUser), 0) << folder;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
    }
}

// A process of the other user that runs `work` once it has become that user.
// `work` writes one byte to the descriptor it is given each time it is set up
// ('r' when it could do what it is for) and makes only calls that are safe
// after fork(). Killed and reaped when it goes out of scope.
class OtherUserProcess {
public:
    explicit OtherUserProcess(const std::function<void(int ready)> &work) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
                ::_exit(2);
            }
            work(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        ready_ = fds[0];
    }
    ~OtherUserProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (ready_ >= 0) {
            ::close(ready_);
        }
    }
    OtherUserProcess(const OtherUserProcess &) = delete;
    OtherUserProcess &operator=(const OtherUserProcess &) = delete;

    // The next byte it wrote once set up, 0 when it ended first (bounded
    // generously, for a loaded machine).
    char ready() const {
        pollfd wait{ready_, POLLIN, 0};
        char byte = 0;
        if (pid_ <= 0 || ::poll(&wait, 1, 300000) != 1 || ::read(ready_, &byte, 1) != 1) {
            return 0;
        }
        return byte;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
};

void ignoreSignal(int) {}

// The installer's folder in a shared temporary folder ("Temp" in a sysroot
// every user may write to), as another local user can change it. Each test
// points QUILLON_SYSROOT at that sysroot, so it runs in a process of its own
// (support/test_in_own_process.h).
class SharedInstallLogTest : public LogArchiveTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another local user";
        }
        LogArchiveTest::SetUp();
        shared = quillon::test::makeTempDir("shared");
        for (fs::path up = shared;; up = up.parent_path()) {
            fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
            if (up == quillon::test::currentSysroot() || up == up.parent_path()) {
                break;
            }
        }
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(shared / "Temp");
        fs::permissions(shared / "Temp", fs::perms::all | fs::perms::sticky_bit);
        env.set("QUILLON_SYSROOT", shared.string());
        installLog = shared / "Temp/QuillonLite";
    }

    // Collects as a person's process does: without reading past permissions.
    int collect(std::u16string *path) {
        int rc = -1;
        EXPECT_TRUE(runWithoutReadingPastPermissions([&] { rc = createLogZipFile(u"a.zip", path); }))
            << "this thread's capabilities cannot be dropped";
        return rc;
    }

    quillon::test::EnvScope env;
    fs::path shared;
    fs::path installLog;
};

} // namespace

// A folder of the installer's folder that another user leaves readable but
// not searchable, or the installer's folder itself so: what it holds cannot be
// opened and is left out, and everything else is collected.
QUILLON_TEST_F_IN_ITS_OWN_PROCESS(SharedInstallLogTest, FoldersAnotherUserLeavesUnsearchableLeaveOutOnlyWhatTheyHold) {
    struct Case {
        const char *name;
        const char *folder; // made 0444, below the installer's folder
        std::set<std::string> install;
        std::vector<std::string> skipped;
    } cases[] = {
        {"a folder inside", "sub", {"InstallLog/", "InstallLog/setup.log", "InstallLog/sub/"}, {"sub/inner.log"}},
        {"the installer's folder itself", ".", {"InstallLog/"}, {"setup.log", "sub"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installLog);
        writeFile(installLog / "setup.log", "installed");
        writeFile(installLog / "sub/inner.log", "inner");
        giveToOtherUser(installLog);
        fs::permissions((installLog / c.folder).lexically_normal(),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        LogCapture log;
        std::u16string path;
        ASSERT_EQ(collect(&path), 0) << log.text();
        std::set<std::string> expected{"ZqLiteLog/", "ZqLiteLog/log_1.txt"};
        expected.insert(c.install.begin(), c.install.end());
        const std::map<std::string, std::string> entries = checkedArchive(fs::path(path));
        EXPECT_EQ(entryNames(entries), expected);
        EXPECT_EQ(entries.at("ZqLiteLog/log_1.txt"), "client line\r\n");
        for (const std::string &skipped : c.skipped) {
            EXPECT_TRUE(log.has("warning", "log archive skips InstallLog/" + skipped + ": Permission denied"))
                << log.text();
        }
    }
}

// Another user holds a write lease on a file of theirs in the installer's
// folder and takes it again whenever it is broken: each collection leaves that
// file out at once and takes the rest.
QUILLON_TEST_F_IN_ITS_OWN_PROCESS(SharedInstallLogTest, AFileUnderAnotherUsersLeaseIsLeftOut) {
    writeFile(installLog / "setup.log", "leased");
    writeFile(installLog / "other.log", "other");
    giveToOtherUser(installLog);
    const std::string leased = (installLog / "setup.log").string();
    OtherUserProcess holder([file = leased.c_str()](int ready) {
        struct sigaction action {};
        action.sa_handler = ignoreSignal;
        ::sigaction(SIGIO, &action, nullptr);
        sigset_t io;
        sigset_t others;
        ::sigemptyset(&io);
        ::sigaddset(&io, SIGIO);
        ::sigprocmask(SIG_BLOCK, &io, &others);
        const int fd = ::open(file, O_RDWR);
        const bool leased = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
        (void)!::write(ready, leased ? "r" : "n", 1);
        for (;;) {
            ::sigsuspend(&others); // a lease break
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            const bool again = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
            (void)!::write(ready, again ? "r" : "n", 1);
        }
    });
    const char ready = holder.ready();
    if (ready == 'n') {
        GTEST_SKIP() << "this file system takes no leases";
    }
    ASSERT_EQ(ready, 'r');
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run > 0) {
            ASSERT_EQ(holder.ready(), 'r') << "the lease was not broken, or not taken again";
        }
        LogCapture log;
        std::u16string path;
        ASSERT_EQ(collect(&path), 0) << log.text();
        const std::map<std::string, std::string> entries = checkedArchive(fs::path(path));
        EXPECT_EQ(entryNames(entries),
                  (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt", "InstallLog/", "InstallLog/other.log"}));
        EXPECT_EQ(log.count("log archive skips InstallLog/setup.log: "), 1) << log.text();
    }
}

namespace {

// InstallLog/a/d1/.../d12/m: deeper than the walk keeps folders open, with a
// file in d1 and in d2 after their sub-folders, and a file at the top after a.
fs::path plantDeepTree(const fs::path &top, const std::string &chain) {
    fs::path folder = top / chain;
    for (int depth = 1; depth <= 12; ++depth) {
        folder /= "d" + std::to_string(depth);
    }
    writeFile(folder / "m", "deepest");
    writeFile(top / chain / "d1/zz.log", "d1");
    writeFile(top / chain / "d1/d2/zz.log", "d2");
    return folder;
}

std::string deepestEntry(const std::string &chain) {
    std::string entry = "InstallLog/" + chain;
    for (int depth = 1; depth <= 12; ++depth) {
        entry += "/d" + std::to_string(depth);
    }
    return entry + "/m";
}

} // namespace

// Another user moves folders of the installer's folder while the walk is deep
// below them, with the folders above it closed: what moved away is left out
// and said so, and the collection goes on with the rest.
QUILLON_TEST_F_IN_ITS_OWN_PROCESS(SharedInstallLogTest, FoldersMovedWhileTheyAreReadLeaveOutOnlyWhatMoved) {
    struct Move {
        const char *from;
        const char *to;
        unsigned flags; // of renameat2()
    };
    struct Case {
        const char *name;
        std::vector<Move> moves;
        std::set<std::string> present;
        std::set<std::string> absent;
        int movedLines;
    } cases[] = {
        {"a folder above exchanged with one elsewhere",
         {{"a/d1/d2", "b", RENAME_EXCHANGE}},
         {"InstallLog/a/d1/zz.log", "InstallLog/a/d1/d2/zz.log", "InstallLog/z.log"},
         {},
         0},
        {"a folder above moved away, and the one below it out of it",
         {{"a/d1/d2", "gone2", 0}, {"gone2/d3", "gone3", 0}},
         {"InstallLog/a/d1/zz.log", "InstallLog/z.log"},
         {"InstallLog/a/d1/d2/zz.log"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installLog);
        plantDeepTree(installLog, "a");
        writeFile(installLog / "b/f.log", "b");
        writeFile(installLog / "z.log", "top");
        giveToOtherUser(installLog);
        std::vector<std::pair<std::string, std::string>> paths;
        for (const Move &move : c.moves) {
            paths.emplace_back((installLog / move.from).string(), (installLog / move.to).string());
        }
        // The other user moves them when the walk has reached the deepest file.
        setLogArchiveStepForTest([&](const std::string &entry, bool opened) {
            if (opened || entry != deepestEntry("a")) {
                return;
            }
            OtherUserProcess mover([&](int ready) {
                bool moved = true;
                for (size_t i = 0; i < paths.size(); ++i) {
                    moved = moved && ::renameat2(AT_FDCWD, paths[i].first.c_str(), AT_FDCWD, paths[i].second.c_str(),
                                                 c.moves[i].flags) == 0;
                }
                (void)!::write(ready, moved ? "r" : "n", 1);
            });
            EXPECT_EQ(mover.ready(), 'r');
        });
        LogCapture log;
        std::u16string path;
        const int rc = collect(&path);
        setLogArchiveStepForTest(nullptr);
        ASSERT_EQ(rc, 0) << log.text();
        const std::map<std::string, std::string> entries = checkedArchive(fs::path(path));
        for (const std::string &name : c.present) {
            EXPECT_EQ(entries.count(name), 1u) << name;
        }
        for (const std::string &name : c.absent) {
            EXPECT_EQ(entries.count(name), 0u) << name;
        }
        EXPECT_EQ(entries.at("ZqLiteLog/log_1.txt"), "client line\r\n");
        EXPECT_EQ(log.count("log archive leaves out the rest of InstallLog/a/d1/d2: it moved while it was read"),
                  c.movedLines)
            << log.text();
    }
}

// The same as a race: another user's process exchanges a folder deep in the
// installer's folder with another one in a tight loop while collections run.
// Each of them succeeds with a valid archive.
QUILLON_TEST_F_IN_ITS_OWN_PROCESS(SharedInstallLogTest, AFolderExchangedInALoopFailsNoCollection) {
    plantDeepTree(installLog, "a");
    plantDeepTree(installLog, "b");
    giveToOtherUser(installLog);
    const std::string one = (installLog / "a/d1/d2").string();
    const std::string other = (installLog / "b/d1").string();
    OtherUserProcess mover([one = one.c_str(), other = other.c_str()](int ready) {
        (void)!::write(ready, "r", 1);
        for (;;) {
            ::renameat2(AT_FDCWD, one, AT_FDCWD, other, RENAME_EXCHANGE);
        }
    });
    ASSERT_EQ(mover.ready(), 'r');
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        LogCapture log;
        std::u16string path;
        ASSERT_EQ(collect(&path), 0) << log.text();
        const std::map<std::string, std::string> entries = checkedArchive(fs::path(path));
        EXPECT_EQ(entries.at("ZqLiteLog/log_1.txt"), "client line\r\n");
        EXPECT_EQ(entries.count("InstallLog/"), 1u);
    }
}

// A file of any size another user puts in the installer's folder (a sparse
// one costs them nothing) adds only its newest part, and the archive says
// so; the program's own logs are taken whole.
QUILLON_TEST_F_IN_ITS_OWN_PROCESS(SharedInstallLogTest, AHugeFileInTheSharedFolderAddsOnlyItsNewestPart) {
    constexpr uint64_t kTail = 16u << 20;
    constexpr uint64_t kHuge = 5ull << 30;
    const auto sparse = [](const fs::path &file, uint64_t size, const std::string &head, const std::string &tail) {
        writeFile(file, head);
        fs::resize_file(file, size - tail.size());
        std::ofstream(file, std::ios::binary | std::ios::app) << tail;
    };
    sparse(installLog / "huge.log", kHuge, "the oldest line\n", "the newest line\n");
    writeFile(installLog / "setup.log", "installed");
    giveToOtherUser(installLog);
    sparse(root / "log/client/Log/big.log", kTail + 4096, "own first line\n", "own last line\n");
    LogCapture log;
    std::u16string path;
    ASSERT_EQ(collect(&path), 0) << log.text();
    std::string comment;
    const std::map<std::string, EntryTail> entries = entryTails(fs::path(path), &comment);
    ASSERT_EQ(entries.count("InstallLog/huge.log"), 1u);
    EXPECT_EQ(entries.at("InstallLog/huge.log").size, kTail);
    EXPECT_EQ(entries.at("InstallLog/huge.log").tail.substr(16), "the newest line\n");
    EXPECT_EQ(entries.at("InstallLog/setup.log").size, 9u);
    EXPECT_EQ(entries.at("ZqLiteLog/big.log").size, kTail + 4096);
    EXPECT_NE(comment.find("InstallLog/huge.log: only its last 16777216 of 5368709120 bytes"), std::string::npos)
        << comment;
    EXPECT_EQ(comment.find("setup.log"), std::string::npos) << comment;
    EXPECT_TRUE(log.has(
        "warning", "log archive keeps only the last 16777216 bytes of InstallLog/huge.log, which holds 5368709120"))
        << log.text();
}

namespace {

class RecordingCrashBackend : public ConfigOnlyCrashBackend {
public:
    void captureEvent(const std::vector<std::pair<std::string, std::string>> &exception) override {
        captured.push_back(exception);
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> captured;
};

// The upload path against the loopback business API, whose upload URL is a
// handler of the same server.
class LogUploadTest : public MainModelTest {
protected:
    void SetUp() override {
        server_.server().Post(kUploadPath, [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard<std::mutex> lock(uploadMutex);
                uploads.push_back({req.method, req.path, req.body, req.headers});
            }
            std::lock_guard<std::mutex> lock(uploadMutex);
            res.status = uploadStatus;
            res.set_content(uploadBody, "application/json");
        });
        MainModelTest::SetUp();
        root = quillon::test::makeTempDir("install");
        MainModel::setInstallRootDir((root / "").u16string());
        writeFile(root / "log/client/Log/log_1.txt", "client line\r\n");
        answer(VrelApiPath::kToolFpTokenLogArchive, 200,
               R"({"code":0,"msg":"ok","data":{"token":"up-token","req_url":")" + server_.baseUrl() + kUploadPath +
                   R"(","ttl":60}})");
    }
    void TearDown() override {
        MainModelTest::TearDown();
        MainModel::setInstallRootDir(u"");
    }

    void setUpload(int status, const std::string &body) {
        std::lock_guard<std::mutex> lock(uploadMutex);
        uploadStatus = status;
        uploadBody = body;
    }
    std::vector<Seen> uploaded() {
        std::lock_guard<std::mutex> lock(uploadMutex);
        return uploads;
    }
    std::vector<fs::path> archives() {
        std::vector<fs::path> out;
        for (const auto &entry : fs::directory_iterator(root / "log/client")) {
            if (entry.path().extension() == ".zip") {
                out.push_back(entry.path());
            }
        }
        return out;
    }
    static constexpr const char *kUploadPath = "/fp/upload";
    fs::path root;
    std::mutex uploadMutex;
    std::vector<Seen> uploads;
    int uploadStatus = 200;
    std::string uploadBody = R"({"fsize":10,"url":"https://files/x.zip","md5":"m","mime":"application/zip"})";
};

} // namespace

TEST_F(LogUploadTest, AnAcceptedUploadIsReportedAndItsArchiveRemoved) {
    struct Case {
        const char *name;
        std::string userDeviceId;
        std::string body;
        size_t extraKeys;
        std::string url;
    } cases[] = {
        {"collected for a user device", "ud-1", uploadBody, 4, "https://files/x.zip"},
        {"collected for this device", "", R"({"fsize":10,"url":"","md5":"m","mime":"application/zip"})", 3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setUpload(200, c.body);
        const size_t before = businessEvents("client_upload_log").size();
        model().fetchUploadLogUrl("col-1", c.userDeviceId, "dev-1");
        ASSERT_TRUE(
            settle([&] { return businessEvents("client_upload_log").size() == before + 1 && archives().empty(); }));
        const BusinessEvent e = businessEvents("client_upload_log").back();
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.msg, "ok");
        EXPECT_EQ(e.extra.size(), c.extraKeys);
        EXPECT_EQ(e.extra.at("collect_id"), "col-1");
        EXPECT_EQ(e.extra.at("device_id"), "dev-1");
        EXPECT_EQ(e.extra.at("url"), c.url);
        if (!c.userDeviceId.empty()) {
            EXPECT_EQ(e.extra.at("user_device_id"), c.userDeviceId);
        }
        const Seen sent = uploaded().back();
        EXPECT_EQ(sent.header("Authorization"), "up-token");
        EXPECT_EQ(sent.body.substr(0, 2), "PK");
        EXPECT_TRUE(archives().empty());
    }
}

TEST_F(LogUploadTest, ARefusedTokenOrUploadKeepsTheArchiveOrSendsNothing) {
    LogCapture log;
    answer(VrelApiPath::kToolFpTokenLogArchive, 200, R"({"code":5,"msg":"no"})");
    model().fetchUploadLogUrl("col-1", "", "dev-1");
    ASSERT_TRUE(settle([&] { return log.count("getUploadLogToken failed!") == 1; }));
    EXPECT_TRUE(uploaded().empty());
    EXPECT_TRUE(archives().empty());

    answer(VrelApiPath::kToolFpTokenLogArchive, 200,
           R"({"code":0,"msg":"ok","data":{"token":"up-token","req_url":")" + server_.baseUrl() + kUploadPath +
               R"(","ttl":60}})");
    setUpload(500, R"({"error":"full"})");
    model().fetchUploadLogUrl("col-2", "", "dev-1");
    ASSERT_TRUE(settle([&] { return log.count("UploadToFilepicker failed!") == 1; }));
    ASSERT_EQ(uploaded().size(), 1u);
    ASSERT_EQ(archives().size(), 1u);
    // What was sent is the kept archive, byte for byte.
    std::ifstream kept(archives()[0], std::ios::binary);
    EXPECT_TRUE(uploaded()[0].body == std::string(std::istreambuf_iterator<char>(kept), {}));
    EXPECT_TRUE(businessEvents("client_upload_log").empty());
    EXPECT_EQ(log.count("up-token"), 0);
}

TEST_F(LogUploadTest, TheAcknowledgementDoesNotHoldTheUploadBack) {
    answer(VrelApiPath::kRoomNotifyUserDeviceUploadLog, 500, R"({"code":500,"msg":"down"})");
    LogCapture log;
    model().uploadLog("col-7");
    ASSERT_TRUE(settle([&] {
        return businessEvents("client_upload_log").size() == 1 && archives().empty() &&
               log.count("queryNotifyUploadLog res.httpCode: 500") == 1;
    }));
    const auto acks = requestsFor(VrelApiPath::kRoomNotifyUserDeviceUploadLog);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].body.find("col-7"), std::string::npos);
    EXPECT_EQ(businessEvents("client_upload_log")[0].extra.at("device_id"), app_->getDeviceId());
}

TEST_F(LogUploadTest, AModelGoneBeforeTheTokenArrivesUploadsNothing) {
    holdAnswers();
    model().fetchUploadLogUrl("col-1", "", "dev-1");
    model_.reset();
    releaseAnswers();
    ASSERT_TRUE(settle([&] { return requestsFor(VrelApiPath::kToolFpTokenLogArchive).size() == 1; }));
    pump(200);
    EXPECT_TRUE(uploaded().empty());
    EXPECT_TRUE(archives().empty());
}

TEST_F(LogUploadTest, TheUserLogReportReachesTheCrashReporterAndItsArchiveIsRemoved) {
    RecordingCrashBackend backend;
    setCrashReportBackend(&backend);
    struct Outcome {
        std::vector<bool> values;
        void on(const void *, bool &v) { values.push_back(v); }
    } outcome;
    auto *handle = new UploadLogHandle;
    handle->extraFields = {{"feedback_id", "f-1"}};
    handle->uploadLogFinishedEvent += Poco::delegate(&outcome, &Outcome::on);
    handle->uploadLogFinishedEvent += Poco::delegate(&model(), &MainModel::onEventUploadLogFinished);
    handle->run(); // deletes itself
    setCrashReportBackend(nullptr);
    ASSERT_EQ(outcome.values, std::vector<bool>{true});
    ASSERT_EQ(backend.captured.size(), 1u);
    const auto &fields = backend.captured[0];
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"type", "user_log"}));
    EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"value", "log"}));
    EXPECT_EQ(fields[2].first, "uuid");
    EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"feedback_id", "f-1"}));
    LogCapture log;
    ASSERT_TRUE(
        settle([&] { return archives().empty() && log.count("onEventUploadLogFinished uploadLogFinished:1") == 1; }));
}

TEST_F(LogUploadTest, AFailedCollectionUploadsNothingAndLeavesNoArchive) {
    fs::remove_all(root / "log/client/Log");
    LogCapture log;
    model().fetchUploadLogUrl("col-1", "", "dev-1");
    ASSERT_TRUE(settle([&] { return log.count("UploadLogFilePicker createLogZipFile failed!") == 1; }));
    EXPECT_TRUE(uploaded().empty());
    EXPECT_TRUE(archives().empty());
    EXPECT_EQ(archiveFolderLeftovers(root / "log/client"), std::vector<fs::path>{});
}

// The user-log report relies on the crash reporter's attachment to carry its
// archive: the attachment names the file the collection writes.
TEST_F(LogUploadTest, TheCrashReporterAttachesTheArchiveOfTheUserLogReport) {
    MainModel::setInstallRootDir(u""); // the program's own folders
    writeFile(fs::path(GlobalConfig::getLogDir(u"client", true)) / "Log/log_1.txt", "client line\r\n");
    ConfigOnlyCrashBackend backend;
    setCrashReportBackend(&backend);
    initCrashReport(*app_->getBusinessData());
    setCrashReportBackend(nullptr);
    std::u16string path;
    ASSERT_EQ(createLogZipFile(u"log.zip", &path), 0);
    std::set<fs::path> attached;
    for (const std::u16string &attachment : backend.attachments) {
        attached.insert(fs::path(attachment).lexically_normal());
    }
    EXPECT_EQ(attached.count(fs::path(path).lexically_normal()), 1u) << fs::path(path);
    EXPECT_EQ(checkedArchive(fs::path(path)).at("ZqLiteLog/log_1.txt"), "client line\r\n");
}
