#pragma once

// The process-wide things the usage reports write to, reached through one
// place so that tests can point them at their own sysroot and give each test
// fresh limits:
//
//   ReportEnv::setLogRootForTest(sysroot / "log");    // staging file, tallyx.data, crash folders
//   BizCommon::ZentrikConfig limits(0, clock);
//   ReportEnv::setLimitsForTest(&limits);
//
// The counting client has its own seam (tallyx::Sdk::SetInstanceForTest); the
// analytics client is fresh after DataReport::uninit.
#include <filesystem>
#include <string>

namespace BizCommon {
class ZentrikConfig;
}

namespace ReportEnv {

// The state folder of this person and this sysroot (platform::sysrootStateFolder),
// with `subFolder` when not empty; created private (0700) when missing. Empty,
// with the reason logged, when there is no such folder or it is not private
// (a link, another user's): the caller then writes no file at all.
std::u16string logDir(const std::u16string &subFolder);

// The daily limits of the client channels (kind 0).
BizCommon::ZentrikConfig &limits();

// An empty path / nullptr restores the defaults. Not for concurrent use with reports.
void setLogRootForTest(const std::filesystem::path &root);
void setLimitsForTest(BizCommon::ZentrikConfig *limits);

} // namespace ReportEnv
