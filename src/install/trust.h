#pragma once

// Whether a program may become the root service: systemd runs it, and the
// engines it starts, as root at every start, so whoever can change any of
// those files, or any directory on the way to them, could run code as root.

#include <string>

#include "base/error.h"

namespace install {

// The file or directory at path, and every directory the system passes on
// the way to it, belong to root and nobody else can write them; a symbolic
// link is followed from the directory that holds it, so what it leads to,
// and through, is judged. Nothing at a name (yet) is fine: only root can put
// something into a directory that passed. The error names the first path
// that fails.
//
// top: the walk checks nothing above it. Always "/" for an installation;
// tests pass their temporary directory, whose parent (/tmp: writable by
// all, sticky) would fail every tree they build.
base::Result<> CheckTrusted(const std::string& path, const std::string& top = "/");

// The executable, its engine directory ("engine" beside it) and the engine
// programs and data in it, as CheckTrusted.
base::Result<> CheckProgramTrusted(const std::string& exe, const std::string& top = "/");

}  // namespace install
