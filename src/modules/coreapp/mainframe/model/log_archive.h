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
// read and paths too long for the zip format are left out with a log line
// (the same every time, whoever planted them); anything else that would leave files out
// (the descriptors used up, an I/O error, a folder moved away while it is
// read) fails the collection rather than passing a cut archive for a whole
// one. However deep the folders, the walk holds a few descriptors. Names that
// are no UTF-8 are escaped (%HH), so every entry name is.
//
// The archive is written as an unnamed file: a collection killed half way
// leaves nothing, and parts that older collections left are removed.
#include <functional>
#include <memory>
#include <string>

#include "xbase/weak_callback.h"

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

// Reads the whole archive into `bytes` (the upload sends it as one body, so
// its size bounds the memory the upload takes). False when it cannot be read.
bool readLogArchive(const std::u16string &path, std::string &bytes);

// Archives the logs under a time-stamped name, posts the archive to `url` with
// `token` as its authorisation, reports the upload and removes the archive
// after a 200 answer. Blocks while it archives; run it on a pool thread. The
// answer is handled only while `model` lives.
void uploadLogFilePicker(const std::weak_ptr<xbase::WeakFlag> &model, const std::string &collectId,
                         const std::string &userDeviceId, const std::string &deviceId, const std::string &token,
                         const std::string &url);
