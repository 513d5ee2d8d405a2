#pragma once

// Where the program keeps what belongs to the person running it, after the
// desktop's base-folder conventions: state and logs, caches, configuration,
// and the deployment files it reads (first the person's and the machine's
// configuration, then what the package installed, then the build tree's copy
// beside the program). Nothing is written beside the executable.
//
//   const auto staging = platform::sysrootStateFolder() / "staging_file";
//   std::ifstream in(platform::deploymentFile("txt/tallyx.json"));
//
// Every call reads the environment afresh (tests point XDG_* at their own
// folders); any thread. Without a home folder (no absolute $HOME and none in
// the user database) and no XDG variable naming the base folder, there is no
// such folder: callers get an empty path, never a shared one such as /tmp.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// The program's folder name below the base folders and below <prefix>/share.
inline constexpr char kProgramDataName[] = "quillon";

// The person's home: $HOME when it is an absolute path, else the user
// database's entry; empty when neither names one.
std::filesystem::path homeFolder();

// The base folders: the variable when it holds an absolute path, else the
// default below the home folder (~/.local/state, ~/.cache, ~/.config); empty
// when there is no home folder.
std::filesystem::path xdgStateHome();
std::filesystem::path xdgCacheHome();
std::filesystem::path xdgConfigHome();
// $XDG_CONFIG_DIRS (absolute entries only), default /etc/xdg.
std::vector<std::filesystem::path> xdgConfigDirs();

// Whether write access through this group is this user's own: the user
// belongs to it (as primary group or listed member) and no other user does
// (none is listed, none has it as primary group), as with the private group
// useradd makes for each user (USERGROUPS_ENAB). Such a group's write bit,
// which umask 002 leaves on what the user makes, gives nobody else access.
// Asked of the account sources (files or a directory service), which walks
// every account: an answer is kept for kOwnGroupAnswerLifetime, so a start-up
// (dozens of folder checks) asks once, and the answer follows the member list
// within seconds. Any thread; callers that ask at once wait for one answer.
bool groupIsUsersOwn(gid_t group);

inline constexpr std::chrono::milliseconds kOwnGroupAnswerLifetime{5000};

// What groupIsUsersOwn asks when it keeps no answer: the account sources.
class AccountLookup {
public:
    virtual ~AccountLookup() = default;
    virtual bool groupIsUsersOwn(gid_t group) = 0;
};
// Tests put their own lookup (nullptr: the system's) and a lifetime of the
// answers; the answers kept so far are forgotten.
void setAccountLookup(AccountLookup *lookup, std::chrono::milliseconds lifetime = kOwnGroupAnswerLifetime);
// Whether anyone but this user (and root) can write to what has this status:
// the write bit of others, or that of a group that is not the user's own.
bool othersCanWrite(const struct stat &st);

// A folder that is this user's alone, made (mode 0700) when missing, with
// the missing folders above it (mode 0700 too; those already there are left
// as they are). One that is there already is taken only when it is a real
// folder (a link is not followed), owned by this user; a wider mode is
// narrowed to 0700. False with the reason otherwise, and nothing is changed.
// An absolute path only.
//
//   std::string why;
//   if (!platform::privateFolder(folder, &why)) LOG_ERROR(...) << folder << " refused: " << why;
bool privateFolder(const std::filesystem::path &path, std::string *reason);
// The same, for a folder the person named themselves: one that is there keeps
// the mode they gave it (they may let others read it), and is refused when
// others can write to it (see othersCanWrite).
bool ownFolder(const std::filesystem::path &path, std::string *reason);
// base / relative, with base and every folder below it on the way made
// private as privateFolder does (a log folder and its sub-folders); empty, with
// the reason logged, when one is refused or base is empty.
std::filesystem::path privateFolderBelow(const std::filesystem::path &base, const std::filesystem::path &relative);

// <state home>/quillon and <cache home>/quillon, private folders (see
// privateFolder; missing base folders are made with mode 0700, as the base
// folder convention asks); empty, with the reason logged, when they cannot be.
std::filesystem::path userStateFolder();
std::filesystem::path userCacheFolder();

// The state of one simulated host: a folder below userStateFolder() named
// after the sysroot's folder name and a digest of its absolute path, so two
// sysroots of one person never share what is staged for them. Created when
// missing; empty when it cannot be.
std::filesystem::path sysrootStateFolder();

// Whether a name can stand as a file name in these folders as it is: letters,
// digits, '-', '_' and '.' only, neither "." nor "..", at most maxLength bytes.
bool isPlainFileName(std::string_view name, size_t maxLength = 255);

// The folders a deployment file is looked for in, in order.
std::vector<std::filesystem::path> deploymentFolders();
// The first of deploymentFolders() that holds `relative` as a regular file.
std::optional<std::filesystem::path> deploymentFolderFor(std::string_view relative);
// That folder's file, else the path beside the executable (which names the
// missing file in a caller's error).
std::filesystem::path deploymentFile(std::string_view relative);

} // namespace platform
