#pragma once

// Installing the service through the system's service manager (systemd),
// and starting this executable with administrator rights (pkexec).

#include <string>

#include "base/error.h"

namespace install {

// Marks the failure of the elevated program itself (not of the elevation).
struct ProgramFailed {};

// Starts this executable with administrator rights and the given
// arguments and waits for it; fails when the rights are refused or the
// prompt is declined, and, marked ProgramFailed, with what the program
// said when it ends with an error.
base::Result<> RunElevated(const std::string& args);

// Registers this executable as the service (replacing an older
// registration), enables and starts it. Only a program that root owns and
// nobody else can change, with its engines, is registered (CheckProgramTrusted).
base::Result<> Install();
// The same for the executable at exe, with the trust check stopping at top
// (tests; see CheckTrusted).
base::Result<> Install(const std::string& exe, const std::string& top);
// Stops and removes the service; fails when it is not installed.
base::Result<> Uninstall();
base::Result<> Restart();
bool IsInstalled();

// The unit file of the service for this executable.
base::Result<std::string> unitFile(const std::string& exePath);

}  // namespace install
