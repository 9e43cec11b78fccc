#pragma once

#include <optional>
#include <string>

namespace ondrik {

// Where the connector publishes its endpoint: the main application's own Flatpak runtime
// folder, <runtime directory>/app/<application ID>, or without a runtime directory the same
// folders under the per-user base in the home (~/.cache/ondrik-gpg-connector); the same folder
// the connector resolves. Until a connector has published there, the user's socket unit may
// listen in it (GPGConnector.socket) and start one at the first call.
struct ConnectorLocation {
    std::string applicationID;
    std::optional<std::string> runtimeDirectory;
    std::string fallbackBase;

    // The application of this program's build, the runtime directory (XDG_RUNTIME_DIR, else
    // /run/user/<uid>) and the per-user base under the home.
    [[nodiscard]] static ConnectorLocation fromEnvironment();
};

} // namespace ondrik
