// The file descriptor builder and the OLE objects on their own: names, flags,
// DROPFILES forms, ranges, and the enumerator and stream contracts.
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "modules/coreapp/control/model/clipboard/clipboard_file_descriptor.h"
#include "modules/coreapp/control/model/clipboard/clipboard_file_stream.h"
#include "platform/agile_object.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/local_names.h"
#include "platform/sysroot.h"
#include "platform/text.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

class BuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(platform::sysrootPath()) / "builder";
        fs::create_directories(root);
    }
    void write(const fs::path &path, const std::string &bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::vector<std::u16string> leftOutPaths(const ClipFileDescriptor &list) {
        std::vector<std::u16string> paths;
        for (const ClipLeftOut &item : list.left_out()) {
            paths.push_back(item.path);
        }
        return paths;
    }
    static std::vector<std::u16string> names(const ClipFileDescriptor &list) {
        std::vector<std::u16string> result;
        list.for_each(0, list.size(), [&](const std::u16string &, const platform::FILEDESCRIPTORW &d) {
            result.push_back(platform::descriptorName(d));
        });
        return result;
    }
    fs::path root;
};

TEST_F(BuilderTest, FileAndFolderEntriesCarryRelativeNamesFlagsAndSizes) {
    write(root / "Docs" / "a.txt", "hello");
    write(root / "Docs" / "sub" / "b.txt", "");
    fs::create_directories(root / "Docs" / "sub" / "empty");
    write(root / "single.bin", std::string(70000, 'x'));
    auto list = ClipFileDescriptor::create_from_paths(
        0, {(root / "single.bin").u16string(), (root / "Docs").u16string(), (root / "missing").u16string()});
    auto got = names(*list);
    // Depth first, each folder right before its contents; the order inside a
    // folder is the file system's.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], u"single.bin");
    EXPECT_EQ(got[1], u"Docs");
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got[2], u"Docs\\a.txt");
    EXPECT_EQ(got[3], u"Docs\\sub");
    EXPECT_EQ(got[4], u"Docs\\sub\\b.txt");
    EXPECT_EQ(got[5], u"Docs\\sub\\empty");
    ClipFileEntry entry;
    ASSERT_TRUE(list->get_file_by_index(0, entry));
    EXPECT_EQ(entry.path, (root / "single.bin").u16string());
    EXPECT_EQ(entry.descriptor.dwFlags, 0x4064u);
    EXPECT_EQ(platform::descriptorFileSize(entry.descriptor), 70000u);
    EXPECT_NE(platform::fileTimeValue(entry.descriptor.ftLastWriteTime), 0u);
    ASSERT_TRUE(list->get_file_by_index(1, entry));
    EXPECT_EQ(entry.descriptor.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY,
              platform::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(list->get_file_by_index(list->size(), entry));
}

TEST_F(BuilderTest, WideAndAnsiDropFilesGiveTheSameEntries) {
    write(root / "一.txt", "1");
    write(root / "two.txt", "22");
    const std::vector<std::u16string> paths{(root / "一.txt").u16string(), (root / "two.txt").u16string()};
    for (bool wide : {true, false}) {
        auto list = ClipFileDescriptor::create(7);
        const std::string block = platform::encodeDropFiles(paths, wide);
        ASSERT_TRUE(list->handle_drop_file(&block)) << wide;
        EXPECT_EQ(names(*list), (std::vector<std::u16string>{u"一.txt", u"two.txt"})) << wide;
    }
    auto list = ClipFileDescriptor::create(7);
    const std::string none = platform::encodeDropFiles({});
    EXPECT_TRUE(list->handle_drop_file(&none));
    EXPECT_EQ(list->size(), 0u);
    EXPECT_FALSE(list->handle_drop_file(nullptr));
    const std::string cut = platform::encodeDropFiles(paths).substr(0, 30);
    EXPECT_FALSE(list->handle_drop_file(&cut));
}

TEST_F(BuilderTest, ForEachCutsRangesToTheList) {
    for (int i = 0; i < 2000; ++i) {
        write(root / "many" / (std::to_string(i) + ".f"), "");
    }
    auto list = ClipFileDescriptor::create_from_paths(0, {(root / "many").u16string()});
    ASSERT_EQ(list->size(), 2001u);
    int calls = 0;
    auto count = [&](const std::u16string &, const platform::FILEDESCRIPTORW &) { ++calls; };
    EXPECT_EQ(list->for_each(1500, 1500, count), 501u);
    EXPECT_EQ(calls, 501);
    EXPECT_EQ(list->for_each(2001, 1500, count), 0u);
    EXPECT_EQ(list->for_each(0, 1500, count), 1500u);
}

TEST_F(BuilderTest, LinksAreNotFollowedSoALoopEnds) {
    write(root / "looped" / "f.txt", "x");
    fs::create_directory_symlink(root / "looped", root / "looped" / "again");
    fs::create_symlink("/etc/hostname", root / "looped" / "outside");
    auto list = ClipFileDescriptor::create_from_paths(0, {(root / "looped").u16string()});
    EXPECT_EQ(names(*list), (std::vector<std::u16string>{u"looped", u"looped\\f.txt"}));
    EXPECT_EQ(list->left_out().size(), 2u);
}

// What cannot go is left out and listed so the user can be told, and the
// rest still goes: a name the peer cannot hold, a file deleted since the
// drop, a link inside a folder. A link the user chose goes as what it leads
// to, as a file manager copies it.
TEST_F(BuilderTest, ItemsThatCannotGoAreListedAndAChosenLinkGoesAsItsTarget) {
    write(root / "target.bin", std::string(5000, 't'));
    fs::create_symlink(root / "target.bin", root / "chosen link");
    fs::create_directory_symlink(root / "folder", root / "linked folder");
    write(root / "plain.txt", "p");
    write(root / "Screenshot 10:20:30.png", "s");
    write(root / "back\\slash.txt", "b");
    write(root / "folder" / "in.txt", "i");
    fs::create_symlink(root / "target.bin", root / "folder" / "inner link");
    write(root / "folder" / "what?.txt", "w");
    const std::u16string r = root.u16string() + u"/";
    auto list = ClipFileDescriptor::create_from_paths(0, {r + u"plain.txt", r + u"chosen link",
                                                          r + u"Screenshot 10:20:30.png", r + u"back\\slash.txt",
                                                          r + u"gone.txt", r + u"folder", r + u"linked folder"});
    auto got = names(*list);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::u16string>{u"chosen link", u"folder", u"folder\\in.txt", u"linked folder",
                                                u"linked folder\\in.txt", u"plain.txt"}));
    ClipFileEntry entry;
    ASSERT_TRUE(list->get_file_by_index(1, entry));
    EXPECT_EQ(entry.path, r + u"chosen link");
    EXPECT_EQ(platform::descriptorFileSize(entry.descriptor), 5000u);
    EXPECT_EQ(entry.descriptor.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY, 0u);
    auto leftOut = leftOutPaths(*list);
    std::sort(leftOut.begin(), leftOut.end());
    EXPECT_EQ(leftOut, (std::vector<std::u16string>{r + u"Screenshot 10:20:30.png", r + u"back\\slash.txt",
                                                    r + u"folder/inner link", r + u"folder/what?.txt", r + u"gone.txt",
                                                    r + u"linked folder/inner link", r + u"linked folder/what?.txt"}));
}

// A name that is not UTF-8 is opened by its own bytes, and a name with a
// line feed is one name; the peer reads such a byte as U+FFFD.
TEST_F(BuilderTest, ANameThatIsNotUtf8IsOpenedByItsBytes) {
    const std::string bytes = root.native() + "/caf\xE9.txt";
    write(fs::path(bytes), "latin-1 name");
    write(root / "budget\nplan.txt", "lf");
    const std::u16string path = platform::localPathToUtf16(bytes);
    auto list = ClipFileDescriptor::create_from_paths(0, {path, (root / "budget\nplan.txt").u16string()});
    EXPECT_EQ(names(*list), (std::vector<std::u16string>{u"caf\uFFFD.txt", u"budget\uFFFDplan.txt"}));
    EXPECT_TRUE(list->left_out().empty());
    ClipFileEntry entry;
    ASSERT_TRUE(list->get_file_by_index(0, entry));
    EXPECT_EQ(platform::localPathBytes(entry.path), bytes);
    EXPECT_EQ(platform::descriptorFileSize(entry.descriptor), 12u);
}

TEST_F(BuilderTest, NameTooLongForADescriptorFailsThatPath) {
    // 259 units fit with the terminator; 260 do not.
    const std::string fits(259 - 5, 'a');
    fs::create_directories(root / "d");
    write(root / "d" / (fits.substr(0, 200)), "");
    auto ok = ClipFileDescriptor::create_from_paths(0, {(root / "d").u16string()});
    EXPECT_EQ(ok->size(), 2u);
    const std::string deep = std::string(200, 'b') + "/" + std::string(60, 'c');
    write(root / "e" / deep, "");
    auto refused = ClipFileDescriptor::create_from_paths(0, {(root / "e").u16string()});
    // The folder entries that fit stay; the name that does not is left out.
    EXPECT_EQ(refused->size(), 2u);
    EXPECT_EQ(leftOutPaths(*refused), (std::vector<std::u16string>{(root / "e" / deep).u16string()}));
}

// Only regular files and folders go. A FIFO (which would hold whoever opens it
// for reading until a writer came), a socket, a device, or a file the kernel
// makes up as it is read is left out and counted, whether chosen, reached
// through a chosen link or lying in a chosen folder, and the file beside it
// still goes. The list is built on the window's thread: it must never wait.
TEST_F(BuilderTest, OnlyRegularFilesAndFoldersGoAndNothingWaitsOnASpecialFile) {
    write(root / "plain.txt", "plain");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink(root / "fifo", root / "link to fifo");
    write(root / "folder" / "in.txt", "in");
    ASSERT_EQ(::mkfifo((root / "folder" / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "link to zero");
    fs::create_symlink("/proc/cpuinfo", root / "link to cpuinfo");
    // A socket's path must fit sun_path: it gets a short private folder.
    char socketFolder[] = "/tmp/sendable-XXXXXX";
    ASSERT_NE(::mkdtemp(socketFolder), nullptr);
    const fs::path socketPath = fs::path(socketFolder) / "sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.native().size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);

    const struct {
        const char *what;
        fs::path dropped;
        std::vector<std::u16string> names; // besides plain.txt
        fs::path leftOut;
    } cases[] = {
        {"a FIFO chosen", root / "fifo", {}, root / "fifo"},
        {"a link to a FIFO chosen", root / "link to fifo", {}, root / "link to fifo"},
        {"a FIFO in a chosen folder", root / "folder", {u"folder", u"folder\\in.txt"}, root / "folder" / "fifo"},
        {"a socket chosen", socketPath, {}, socketPath},
        {"a device chosen", "/dev/zero", {}, "/dev/zero"},
        {"a link to a device chosen", root / "link to zero", {}, root / "link to zero"},
        {"a file of /proc chosen", "/proc/cpuinfo", {}, "/proc/cpuinfo"},
        {"a link to a file of /proc chosen", root / "link to cpuinfo", {}, root / "link to cpuinfo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto built = std::async(std::launch::async, [&] {
            return ClipFileDescriptor::create_from_paths(0, {(root / "plain.txt").u16string(), c.dropped.u16string()});
        });
        if (built.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // A writer releases whoever waits in a FIFO's open, so the test ends.
            for (const fs::path &fifo : {root / "fifo", root / "folder" / "fifo"}) {
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) {
                    ::close(writer);
                }
            }
            built.wait();
            ADD_FAILURE() << "building the list waited on a special file";
            continue;
        }
        auto list = built.get();
        std::vector<std::u16string> expected{u"plain.txt"};
        expected.insert(expected.end(), c.names.begin(), c.names.end());
        auto got = names(*list);
        std::sort(got.begin() + 1, got.end());
        EXPECT_EQ(got, expected);
        ASSERT_EQ(list->left_out().size(), 1u);
        EXPECT_EQ(list->left_out()[0].path, c.leftOut.u16string());
        EXPECT_EQ(list->left_out()[0].files, 1u);
    }
    ::close(sock);
    fs::remove_all(socketFolder);
}

// Names that become one on the way are made distinct as the peer names a copy
// beside an existing file: bytes the peer shows as U+FFFD, letters that differ
// in case only (one name there), items of one name chosen from two folders.
// A folder renamed so takes its contents along, and every entry still opens
// its own file.
TEST_F(BuilderTest, NamesThatBecomeOneOnThePeerAreMadeDistinct) {
    write(fs::path(root.native() + "/bytes/x\xFF.txt"), "ff");
    write(fs::path(root.native() + "/bytes/x\xFE.txt"), "fe");
    write(root / "bytes" / "Case.txt", "upper");
    write(root / "bytes" / "case.txt", "lower");
    write(root / "one" / "same.txt", "one");
    write(root / "two" / "same.txt", "two");
    write(root / "fold" / "Docs" / "a.txt", "upper docs");
    write(root / "fold" / "docs" / "a.txt", "lower docs");
    auto list = ClipFileDescriptor::create_from_paths(
        0, {(root / "bytes").u16string(), (root / "one" / "same.txt").u16string(),
            (root / "two" / "same.txt").u16string(), (root / "fold").u16string()});
    EXPECT_TRUE(list->left_out().empty());
    std::map<std::u16string, std::u16string> nameOfPath;
    std::set<std::u16string> folded;
    list->for_each(0, list->size(), [&](const std::u16string &path, const platform::FILEDESCRIPTORW &d) {
        const std::u16string name = platform::descriptorName(d);
        nameOfPath[path] = name;
        EXPECT_TRUE(folded.insert(platform::toLowerAscii(name)).second) << platform::utf16ToUtf8(name);
    });
    ASSERT_EQ(nameOfPath.size(), 12u);
    auto nameOf = [&](const std::string &relative) {
        return nameOfPath[platform::localPathToUtf16(root.native() + "/" + relative)];
    };
    EXPECT_EQ((std::set<std::u16string>{nameOf("bytes/x\xFF.txt"), nameOf("bytes/x\xFE.txt")}),
              (std::set<std::u16string>{u"bytes\\x\uFFFD.txt", u"bytes\\x\uFFFD (1).txt"}));
    EXPECT_EQ((std::set<std::u16string>{platform::toLowerAscii(nameOf("bytes/Case.txt")),
                                        platform::toLowerAscii(nameOf("bytes/case.txt"))}),
              (std::set<std::u16string>{u"bytes\\case.txt", u"bytes\\case (1).txt"}));
    EXPECT_EQ(nameOf("one/same.txt"), u"same.txt");
    EXPECT_EQ(nameOf("two/same.txt"), u"same (1).txt");
    EXPECT_EQ((std::set<std::u16string>{platform::toLowerAscii(nameOf("fold/Docs")),
                                        platform::toLowerAscii(nameOf("fold/docs"))}),
              (std::set<std::u16string>{u"fold\\docs", u"fold\\docs (1)"}));
    EXPECT_EQ(nameOf("fold/Docs/a.txt"), nameOf("fold/Docs") + u"\\a.txt");
    EXPECT_EQ(nameOf("fold/docs/a.txt"), nameOf("fold/docs") + u"\\a.txt");
}

// A folder that cannot go counts as the files below it, each once, not as one
// item: a tree too deep for the peer's names goes down to where the names
// fit, and the files below that are counted.
TEST_F(BuilderTest, AFolderThatCannotGoCountsTheFilesBelowIt) {
    // "deep" then 300 folders "d": a file at every tenth level and one on top.
    // Names fit 259 units down to 127 folders, so 12 files and the top one go
    // and the 18 below the 128th folder do not.
    fs::path folder = root / "deep";
    write(folder / "top.txt", "top");
    for (int level = 1; level <= 300; ++level) {
        folder /= "d";
        fs::create_directory(folder);
        if (level % 10 == 0) {
            write(folder / "f", std::to_string(level));
        }
    }
    write(root / "what?" / "a.txt", "a");
    write(root / "what?" / "sub" / "b.txt", "b");
    fs::create_directories(root / "what?" / "empty");
    fs::create_directories(root / "empty?");
    auto list = ClipFileDescriptor::create_from_paths(
        0, {(root / "deep").u16string(), (root / "what?").u16string(), (root / "empty?").u16string()});
    EXPECT_EQ(list->file_count(), 13u);
    ASSERT_EQ(list->left_out().size(), 3u);
    std::u16string tooDeep = (root / "deep").u16string();
    for (int level = 1; level <= 128; ++level) {
        tooDeep += u"/d";
    }
    EXPECT_EQ(list->left_out()[0].path, tooDeep);
    EXPECT_EQ(list->left_out()[0].files, 18u);
    EXPECT_EQ(list->left_out()[1].path, (root / "what?").u16string());
    EXPECT_EQ(list->left_out()[1].files, 2u);
    // A folder holding nothing is still an item the user misses.
    EXPECT_EQ(list->left_out()[2].files, 1u);
}

// Every name the peer receives is one it recreates inside its target folder:
// a local name holding the peer's separator, a "." or "..", an empty name, one
// the peer's system reserves or one that is not text is refused with its
// reason, never sent.
TEST_F(BuilderTest, NamesThePeerCannotHoldAsOneAreRefused) {
    const struct {
        const char *what;
        std::vector<std::string> files; // below root; a trailing "/" makes a folder
        std::string top;                // the path given, below root
        std::vector<std::u16string> names;
        bool refused;
    } cases[] = {
        {"plain names", {"ok/a b.txt", "ok/.../x"}, "ok", {u"ok", u"ok\\...", u"ok\\...\\x", u"ok\\a b.txt"}, false},
        {"reserved stems in longer names",
         {"stems/CONSOLE.txt", "stems/com10", "stems/nullx"},
         "stems",
         {u"stems", u"stems\\CONSOLE.txt", u"stems\\com10", u"stems\\nullx"},
         false},
        {"a separator in a top-level name", {"x\\..\\..\\escaped.txt"}, "x\\..\\..\\escaped.txt", {}, true},
        {"a separator inside a copied folder", {"dir/x\\..\\..\\escaped.txt"}, "dir", {u"dir"}, true},
        {"a folder named by \"..\"", {"up/child.txt", "up/sub/"}, "up/sub/..", {}, true},
        {"a folder named by \".\"", {"dot/child.txt"}, "dot/.", {}, true},
        {"a trailing separator", {"trail/child.txt"}, "trail/", {}, true},
        {"a reserved device name", {"CON"}, "CON", {}, true},
        {"a reserved name with an extension", {"nul.txt"}, "nul.txt", {}, true},
        {"a reserved port name inside a folder", {"ports/lpt1"}, "ports", {u"ports"}, true},
        {"a drive or stream colon", {"at 10:30.txt"}, "at 10:30.txt", {}, true},
        {"a character the peer's names cannot hold", {"what?.txt"}, "what?.txt", {}, true},
        // As an unpacked archive can hold: the local name is bytes that are not
        // UTF-8. It goes, the byte shown to the peer as U+FFFD.
        {"a name that is not UTF-8 inside a copied folder",
         {"unpacked/caf\xE9.txt"},
         "unpacked",
         {u"unpacked", u"unpacked\\caf\uFFFD.txt"},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        for (const std::string &file : c.files) {
            if (file.back() == '/') {
                fs::create_directories(root / file);
            } else {
                write(root / file, "x");
            }
        }
        quillon::test::LogCapture log;
        auto list = ClipFileDescriptor::create_from_paths(0, {root.u16string() + u"/" + platform::utf8ToUtf16(c.top)});
        auto got = names(*list);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.names);
        EXPECT_EQ(log.count("name refused for the peer"), c.refused ? 1 : 0) << log.text();
    }
}

// The whole road of another program's file list: text/uri-list to the host's
// file list to the names the peer receives.
TEST_F(BuilderTest, AProgramsFileListReachesThePeerOnlyWithSafeNames) {
    write(root / "one.txt", "1");
    write(root / "x\\..\\one.txt", "2");
    write(root / "docs" / "x\\..\\b.txt", "3");
    const std::string base = "file://" + root.string();
    const std::string lines[] = {
        base + "/one.txt",
        base + "/docs",
        base + "/docs/..",
        base + "/", // the folder itself, as a file manager writes a folder
        "file:///",
        base + "/one.txt\xFF",
        "file://" + base.substr(6) + "/one.txt",
        base + "/x%5C..%5Cone.txt",
    };
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\r\n";
    }
    std::vector<std::string> refused;
    const auto block = platform::dropFilesFromFileList(platform::kUriListTarget, text, &refused);
    ASSERT_TRUE(block);
    EXPECT_EQ(refused.size(), 4u);
    auto list = ClipFileDescriptor::create(3);
    ASSERT_TRUE(list->handle_drop_file(&*block));
    EXPECT_EQ(names(*list),
              (std::vector<std::u16string>{u"one.txt", u"docs", u"builder", u"builder\\one.txt", u"builder\\docs"}));
}

// ---- OLE objects without an engine ----

std::vector<platform::FORMATETC> offered() {
    return {{0xC001, std::nullopt, platform::DVASPECT_CONTENT, 0, platform::TYMED_HGLOBAL},
            {0xC002, std::nullopt, platform::DVASPECT_CONTENT, 0, platform::TYMED_ISTREAM}};
}

TEST(ClipboardEnumFormatEtc, NextSkipResetCloneFollowTheirContract) {
    auto formats = offered();
    formats[1].ptd = std::string("device");
    auto e = platform::ComPtr<ClipboardEnumFormatEtc>::adopt(new ClipboardEnumFormatEtc(formats));
    platform::FORMATETC out[2];
    uint32_t fetched = 9;
    EXPECT_EQ(e->Next(0, out, &fetched), platform::E_INVALIDARG);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), platform::E_INVALIDARG);
    EXPECT_EQ(e->Next(1, out, &fetched), platform::S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(out[0].cfFormat, 0xC001u);
    platform::ComPtr<platform::IEnumFORMATETC> clone;
    ASSERT_EQ(e->Clone(clone.put()), platform::S_OK);
    EXPECT_EQ(e->Next(2, out, &fetched), platform::E_FAIL); // one left: copied, but not S_FALSE
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(out[0].ptd, std::optional<std::string>("device"));
    EXPECT_EQ(e->Next(1, out, &fetched), platform::E_FAIL);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Skip(1), platform::E_FAIL);
    EXPECT_EQ(e->Skip(0), platform::S_OK);
    EXPECT_EQ(e->Reset(), platform::S_OK);
    EXPECT_EQ(e->Skip(2), platform::S_OK);
    // The clone kept the index it was made at.
    EXPECT_EQ(clone->Next(1, out, &fetched), platform::S_OK);
    EXPECT_EQ(out[0].cfFormat, 0xC002u);
    EXPECT_EQ(e->Clone(nullptr), platform::E_INVALIDARG);
}

TEST(ClipboardDataObject, QueryAndEnumerateWithoutAnEngine) {
    auto object = platform::ComPtr<ClipboardDataObject>::adopt(
        new ClipboardDataObject(offered(), std::vector<platform::STGMEDIUM>(2), 2, std::weak_ptr<Clipboard>()));
    struct Case {
        uint32_t format;
        uint32_t tymed;
        uint32_t aspect;
        platform::HRESULT expected;
    } cases[] = {
        {0xC002, platform::TYMED_HGLOBAL, platform::DVASPECT_CONTENT, platform::DV_E_FORMATETC},
        {0xC002, platform::TYMED_ISTREAM | platform::TYMED_HGLOBAL, platform::DVASPECT_CONTENT, platform::S_OK},
        {0xC001, platform::TYMED_HGLOBAL, 4, platform::DV_E_FORMATETC},
        {0x1C001, platform::TYMED_HGLOBAL, platform::DVASPECT_CONTENT, platform::S_OK}, // 16-bit comparison
        {0xC003, platform::TYMED_HGLOBAL, platform::DVASPECT_CONTENT, platform::DV_E_FORMATETC},
    };
    for (const auto &c : cases) {
        platform::FORMATETC asked{c.format, std::nullopt, c.aspect, -1, c.tymed};
        EXPECT_EQ(object->QueryGetData(&asked), c.expected) << std::hex << c.format << " " << c.tymed;
    }
    EXPECT_EQ(object->QueryGetData(nullptr), platform::E_INVALIDARG);
    platform::FORMATETC asked{0xC002, std::nullopt, platform::DVASPECT_CONTENT, 0, platform::TYMED_ISTREAM};
    platform::STGMEDIUM medium;
    EXPECT_EQ(object->GetData(&asked, &medium), platform::E_INVALIDARG); // no engine
    platform::ComPtr<platform::IEnumFORMATETC> formats;
    EXPECT_EQ(object->EnumFormatEtc(platform::DATADIR_SET, formats.put()), platform::E_NOTIMPL);
    ASSERT_EQ(object->EnumFormatEtc(platform::DATADIR_GET, formats.put()), platform::S_OK);
    platform::FORMATETC out[3];
    uint32_t fetched = 0;
    EXPECT_EQ(formats->Next(3, out, &fetched), platform::E_FAIL);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(object->DAdvise(nullptr, 0, nullptr, nullptr), platform::OLE_E_ADVISENOTSUPPORTED);
    void *unknown = nullptr;
    EXPECT_EQ(object->QueryInterface(platform::IID_IStream, &unknown), platform::E_NOINTERFACE);
    EXPECT_EQ(object->QueryInterface(platform::IID_IDataObject, nullptr), platform::E_INVALIDARG);
    // Ids come from a counter: a new object never reuses an old one's.
    auto second = platform::ComPtr<ClipboardDataObject>::adopt(
        new ClipboardDataObject(offered(), std::vector<platform::STGMEDIUM>(2), 2, std::weak_ptr<Clipboard>()));
    EXPECT_NE(second->data_obj_id(), object->data_obj_id());
}

TEST(ClipboardStream, SeekStatAndReadLimits) {
    platform::FILEDESCRIPTORW descriptor;
    descriptor.dwFlags = platform::FD_FILESIZE;
    descriptor.nFileSizeLow = 100;
    auto stream =
        platform::ComPtr<ClipboardStream>::adopt(new ClipboardStream(1, 0, std::weak_ptr<Clipboard>(), descriptor));
    EXPECT_EQ(stream->size(), 100u);
    uint64_t position = 0;
    struct Case {
        int64_t move;
        uint32_t origin;
        platform::HRESULT expected;
        uint64_t position;
    } cases[] = {
        {99, platform::STREAM_SEEK_SET, platform::S_OK, 99},
        {100, platform::STREAM_SEEK_SET, platform::S_OK, 100}, // the end itself
        {101, platform::STREAM_SEEK_SET, platform::E_FAIL, 100},
        {-10, platform::STREAM_SEEK_CUR, platform::S_OK, 90},
        {0, platform::STREAM_SEEK_END, platform::S_OK, 100},
        {-200, platform::STREAM_SEEK_END, platform::E_FAIL, 100}, // wraps: refused
        {0, 3, platform::E_INVALIDARG, 100},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stream->Seek(c.move, c.origin, &position), c.expected) << c.move << " " << c.origin;
        if (c.expected == platform::S_OK) {
            EXPECT_EQ(position, c.position);
        }
    }
    platform::STATSTG stat;
    EXPECT_EQ(stream->Stat(nullptr, platform::STATFLAG_NONAME), platform::STG_E_INVALIDPOINTER);
    EXPECT_EQ(stream->Stat(&stat, platform::STATFLAG_DEFAULT), platform::STG_E_INSUFFICIENTMEMORY);
    EXPECT_EQ(stream->Stat(&stat, 2), platform::STG_E_INVALIDFLAG);
    ASSERT_EQ(stream->Stat(&stat, platform::STATFLAG_NONAME), platform::S_OK);
    EXPECT_EQ(stat.type, platform::STGTY_STREAM);
    EXPECT_EQ(stat.cbSize, 100u);
    EXPECT_EQ(stat.grfMode, 0x80000000u);
    EXPECT_EQ(stat.grfLocksSupported, platform::LOCK_EXCLUSIVE);
    char buffer[8];
    uint32_t read = 7;
    EXPECT_EQ(stream->Read(buffer, 8, &read), platform::E_INVALIDARG); // the engine is gone
    EXPECT_EQ(stream->Write(buffer, 8, &read), platform::STG_E_ACCESSDENIED);
    void *out = nullptr;
    ASSERT_EQ(stream->QueryInterface(platform::IID_ISequentialStream, &out), platform::S_OK);
    static_cast<platform::ISequentialStream *>(out)->Release();
    // Agile, and a clone is the same file at a position of its own.
    ASSERT_EQ(stream->QueryInterface(platform::IID_IAgileObject, &out), platform::S_OK);
    static_cast<platform::IUnknown *>(out)->Release();
    EXPECT_EQ(stream->Clone(nullptr), platform::STG_E_INVALIDPOINTER);
    ASSERT_EQ(stream->Seek(40, platform::STREAM_SEEK_SET, nullptr), platform::S_OK);
    platform::IStream *made = nullptr;
    ASSERT_EQ(stream->Clone(&made), platform::S_OK);
    auto clone = platform::ComPtr<platform::IStream>::adopt(made);
    ASSERT_EQ(clone->Seek(0, platform::STREAM_SEEK_CUR, &position), platform::S_OK);
    EXPECT_EQ(position, 40u);
    ASSERT_EQ(clone->Seek(70, platform::STREAM_SEEK_SET, nullptr), platform::S_OK);
    ASSERT_EQ(stream->Seek(0, platform::STREAM_SEEK_CUR, &position), platform::S_OK);
    EXPECT_EQ(position, 40u);
    ASSERT_EQ(clone->Stat(&stat, platform::STATFLAG_NONAME), platform::S_OK);
    EXPECT_EQ(stat.cbSize, 100u);
}

TEST(FileGroupDescriptor, CountsThatDoNotFitTheBlockAreRefused) {
    platform::FILEDESCRIPTORW d;
    EXPECT_TRUE(platform::setDescriptorName(d, std::u16string(259, u'字')));
    EXPECT_FALSE(platform::setDescriptorName(d, std::u16string(260, u'字')));
    std::string block = platform::encodeFileGroupDescriptor({d, d});
    EXPECT_EQ(block.size(), 4u + 2 * 592);
    EXPECT_EQ(platform::decodeFileGroupDescriptor(block)->size(), 2u);
    const uint32_t huge = 0xFFFFFFFFu; // 4 + 592 x n wraps in 32 bits
    std::memcpy(block.data(), &huge, 4);
    EXPECT_FALSE(platform::decodeFileGroupDescriptor(block));
}

} // namespace
