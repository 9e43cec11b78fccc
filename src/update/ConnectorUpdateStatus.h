/*
 * Holds the state of an update check as exactly one of six alternatives, each carrying only the
 * data that state needs.
 */
#pragma once

#include "update/UpdateURL.h"

#include <optional>
#include <string>
#include <variant>

namespace ondrik {

// What the window shows about updates.
struct ConnectorUpdateStatus {
    struct Available {
        std::string version;
        UpdateURL downloadURL;
        std::optional<UpdateURL> releaseNotes;
        bool operator==(const Available&) const = default;
    };
    struct ManualOnly {
        UpdateURL downloadURL;
        bool operator==(const ManualOnly&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct NotChecked {
        bool operator==(const NotChecked&) const = default;
    };
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    struct UpToDate {
        bool operator==(const UpToDate&) const = default;
    };

    // Without the initialiser the variant would start as its first alternative, an Available with
    // an empty version and URL.
    std::variant<Available, ManualOnly, Failed, NotChecked, Checking, UpToDate> value =
        NotChecked{};

    // Equal means the same alternative with equal contents; URLs inside compare by text.
    bool operator==(const ConnectorUpdateStatus&) const = default;
};

} // namespace ondrik
