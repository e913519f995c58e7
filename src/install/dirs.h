#pragma once

#include <string>

#include "base/error.h"

namespace install {

// The executable's directory ("." when the system cannot tell).
std::string baseDir();

// Where the engine programs lie: "engine" beside the executable, or
// $TAVRO_ENGINE_DIR (development and tests).
std::string engineDir();

// The name of the state and runtime directories of this build's channel:
// "tavro", or "tavro-beta", so that both channels' services may run side by
// side without undoing each other's changes.
std::string ChannelDirName();

// Where the service keeps what outlives it (the kill-switch and ad-blocking
// settings, the cleanup journal): $TAVRO_STATE_DIR, else /var/lib/<channel>
// (the unit's StateDirectory). A layout that moves the engine directory
// with $TAVRO_ENGINE_DIR keeps its state there too unless $TAVRO_STATE_DIR
// says otherwise, so a service started for development or by a test never
// shares the installed service's journal.
std::string stateDir();

// Where the service puts what lives only while it runs (the engine's
// generated configuration): $TAVRO_RUNTIME_DIR, else /run/<channel> (the
// unit's RuntimeDirectory; the sockets are in /run/tavro); with $TAVRO_ENGINE_DIR set,
// that directory, as for the state.
std::string runtimeDir();

// Makes the state directory (0700) and the runtime directory (0755) when
// they are missing, as systemd does for the unit; existing ones keep their
// permissions.
base::Result<> MakeServiceDirs();

// The service's name: "TavroVPN" + the channel suffix.
std::string serviceName();

}  // namespace install
