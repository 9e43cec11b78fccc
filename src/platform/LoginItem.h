#pragma once

#include "platform/Result.h"

#include <optional>
#include <string>

namespace ondrik {

enum class LoginItemStatus {
    // Our autostart entry exists, is not hidden or disabled, and launches this program.
    enabled,
    // There is no autostart entry of ours.
    notRegistered,
    // Our entry exists but the session would not start this program from it: it is hidden,
    // disabled, launches another path, or cannot be read.
    inactiveEntry,
    // This program's own path cannot be told, so no entry can be said to launch it.
    programPathUnknown,
};

// Whether the program starts when the user signs in. Only enabled counts as on.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    virtual Result<void> registerItem() = 0;
    virtual Result<void> unregisterItem() = 0;
    virtual LoginItemStatus status() const = 0;

protected:
    // Copies only of whole implementations, never sliced through the interface.
    LoginItem() = default;
    LoginItem(const LoginItem&) = default;
    LoginItem& operator=(const LoginItem&) = default;
    LoginItem(LoginItem&&) = default;
    LoginItem& operator=(LoginItem&&) = default;
};

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/com.brisolve.ondrik.gpgconnector.desktop
// (~/.config when XDG_CONFIG_HOME is unset or relative).
class XdgAutostartLoginItem final : public LoginItem {
public:
    static constexpr const char* entryFileName = "com.brisolve.ondrik.gpgconnector.desktop";
    static constexpr const char* errorDomain = "LoginItem";

    // configHome: XDG_CONFIG_HOME, or nothing for ~/.config; programPath: this program, or
    // nothing when it cannot be told; home: HOME, where the password database's home stands
    // in when it is unset or relative.
    XdgAutostartLoginItem(std::optional<std::string> configHome,
                          std::optional<std::string> programPath,
                          std::optional<std::string> home = std::nullopt);
    // From the environment and /proc/self/exe.
    static XdgAutostartLoginItem forThisProcess();

    Result<void> registerItem() override;
    Result<void> unregisterItem() override;
    LoginItemStatus status() const override;

    // Empty when no home directory can be found.
    std::string entryPath() const;

private:
    std::optional<std::string> autostartDirectory() const;

    std::optional<std::string> configHome_;
    std::optional<std::string> programPath_;
    std::optional<std::string> home_;
};

} // namespace ondrik
