#pragma once

// The zip archive of the log folders of the program and of the components
// installed beside it, and its upload to the file picker.
//
//   std::u16string path;
//   if (createLogZipFile(u"log.zip", &path) == 0) { ... }   // any thread but the GUI's
//
// Each collected folder becomes one top folder of the archive, named by its
// tag. Folders are found without regard to letter case, as the host finds
// them. No link is followed, neither inside the log folders nor on the way to
// them (a log folder that is a link is left out), so an upload never carries a
// file from elsewhere and a link loop cannot fail the archive. Special files,
// files that vanish while the logs are collected, files the person may not
// read or another program holds under a lease, folders moved away while they
// are read and paths too long for the zip format are left out with a log line
// (the same every time, whoever planted them); anything else that would leave
// files out of the program's own folders (the descriptors used up, an I/O
// error) fails the collection rather than passing a cut archive for a whole
// one. The installer's folder lies where other users can write: nothing they
// do there fails the collection (only this process's own descriptors or
// memory running out do), and each of its files adds at most its newest
// 16 MiB; what was cut is logged and listed in the archive's comment. However
// deep the folders, the walk holds a few descriptors. Names that are no UTF-8
// are escaped (%HH), so every entry name is.
//
// The archive is written as an unnamed file: a collection killed half way
// leaves nothing, and parts that older collections left are removed.
#include <functional>
#include <memory>
#include <string>

#include "xbase/weak_callback.h"

class VrelBodyFile;

// The client log folder below the install root: where archives are written
// and removed. Empty when the install root is refused (the file-system root).
std::u16string logArchiveFolder();

// Writes the archive `fileName` (a plain name) into the client log folder,
// replacing one of that name; its full path goes to `path` when given. The
// archive appears under its name only when it is complete. 0 on success, 1 on
// failure (logged; no archive of that name is left then).
int createLogZipFile(const std::u16string &fileName, std::u16string *path = nullptr);

// Tests: called on the collecting thread with the entry name of each file and
// folder, once after its folder was listed and before it is opened (`opened`
// false), and once after it was opened. An empty function removes it.
using LogArchiveStep = std::function<void(const std::string &entryName, bool opened)>;
void setLogArchiveStepForTest(LogArchiveStep step);

// The archive `fileName` of the client log folder, open for the upload, which
// reads it as it sends it. Null when it cannot be opened or is no regular file.
std::shared_ptr<const VrelBodyFile> openLogArchive(const std::u16string &fileName);

// Archives the logs under a time-stamped name, posts the archive to `url` with
// `token` as its authorisation, reports the upload and removes the archive
// after a 200 answer. Blocks while it archives; run it on a pool thread. The
// answer is handled only while `model` lives.
void uploadLogFilePicker(const std::weak_ptr<xbase::WeakFlag> &model, const std::string &collectId,
                         const std::string &userDeviceId, const std::string &deviceId, const std::string &token,
                         const std::string &url);
