// The i3 store against a stand-in for i3's IPC socket that answers
// GET_CONFIG as i3 does.
#include "i3_config_store.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "keys/desktop_names.h"
#include "keys/modifiers.h"
#include "scoped_env.h"
#include "store_bindings.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Restore = DesktopShortcutStore::Restore;
using Row = testing::BindingRow;
using testing::bindingRows;

constexpr std::uint32_t kCtrl = carbon::controlKey;
constexpr std::uint32_t kOpt = carbon::optionKey;
constexpr std::uint32_t kCmd = carbon::cmdKey;
constexpr std::uint32_t kShift = carbon::shiftKey;

// Builds one i3 IPC message: the six magic bytes, the payload length and the type as 32-bit
// numbers in host byte order, then the payload. framed(9, "") is therefore 14 bytes long with a
// length of 0.
std::string framed(std::uint32_t type, const std::string& payload) {
    std::string out = "i3-ipc";
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(payload.size()), type};
    out.append(reinterpret_cast<const char*>(header), sizeof(header));
    return out + payload;
}

// Listens on a socket of its own; answers each connection's first message
// with `reply` (or, when `silent`, with nothing until it is destroyed), and
// keeps the messages it received.
class FakeI3 {
  public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns. Throws if the path is already taken.
    FakeI3(std::filesystem::path path, std::string reply, bool silent = false)
        : path_(std::move(path)), reply_(std::move(reply)), silent_(silent) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the zeroed struct supplies the
        // terminator.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 4) != 0) {
            throw std::runtime_error("cannot listen on " + path_.string());
        }
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down makes the blocked accept4 fail, which ends serve(). A silent
    // server must first see its client close the connection, or the join would wait on it.
    ~FakeI3() {
        ::shutdown(listener_, SHUT_RDWR);
        // The descriptor is closed after the join, so the thread can't call accept4 on a number
        // that has been reused.
        thread_.join();
        ::close(listener_);
    }

    // Returns a copy, because the server thread may append while the caller looks at it.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    // Handles one connection at a time until accept4 fails.
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            // 14 bytes is a full header, 6 of magic and two 4-byte numbers, and so a complete
            // request without payload.
            std::string message(14, '\0');
            std::size_t got = 0;
            // A stream socket may deliver the header in pieces. A client that closes early ends
            // the loop, and the message is cut to what arrived.
            while (got < message.size()) {
                const ssize_t n = ::recv(client, message.data() + got, message.size() - got, 0);
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            message.resize(got);
            {
                // Recorded before the reply goes out, so a client that has its answer can rely on
                // received() containing its request.
                std::lock_guard lock(mutex_);
                received_.push_back(message);
            }
            if (silent_) {
                // Holds the connection without answering, until the caller
                // gives up and closes it.
                char byte;
                while (::recv(client, &byte, 1, 0) > 0) {
                }
            } else {
                (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    std::filesystem::path path_;
    std::string reply_;
    bool silent_;
    int listener_ = -1;
    // Guards received_, the one member that both threads use while the server runs.
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// As i3 before 4.20 answers: the main file as written.
constexpr const char* kConfig = R"(# i3 config file (v4)
set $mod Mod4
set $modshift Mod4+Shift
set $left Left
font pango:monospace 8
bindsym $mod+Return exec i3-sensible-terminal
bindsym $mod+$left focus left
bindsym   $modshift+Right   move right
bindsym --release Control+Mod1+Down focus down
bindsym $mod+Shift+q \
    kill
# bindsym $mod+d exec dmenu_run
bindcode $mod+113 focus left
bindsym Mod5+Left focus left
bindsym $mod+NoSuchKey nop
bindsym $mod+XF86AudioPlay exec playerctl play-pause
bindsym --whole-window $mod+button2 kill
bindsym Group1+Ctrl+Up focus up
bindsym Group2+Ctrl+Up nop
bindsym $mod+a
mode "resize" {
        bindsym Left resize shrink width 10 px or 10 ppt
        bindsym Escape mode "default"
}
bar {
        status_command i3status
        bindsym button4 nop
}
bindsym $mod+f fullscreen toggle
)";

TEST(I3ConfigStore, ListsTheTopLevelBindsymLinesWithVariablesReplaced) {
    TempDir dir;
    const auto socket = dir.path() / "ipc";
    // Carries no included_configs, so the store has to replace the variables itself.
    const nlohmann::json reply = {{"config", kConfig}};
    FakeI3 i3(socket, framed(9, reply.dump()));
    I3ConfigStore store(socket, usKeyboardKeyCode);
    EXPECT_EQ(store.name(), "i3");
    EXPECT_TRUE(store.reachable());
    // Rows follow the order of the file. "$modshift+Right" must become "Mod4+Shift+Right":
    // replacing the shorter $mod first would give "Mod4shift+Right". The kill row comes from a
    // line continued with a backslash, and the resize bindings inside the mode block must not
    // appear.
    const std::vector<Row> expected = {
        {"i3/exec i3-sensible-terminal", "Mod4+Return", 36, kCmd, "↩"},
        {"i3/focus left", "Mod4+Left", 123, kCmd, "←"},
        {"i3/move right", "Mod4+Shift+Right", 124, kCmd | kShift, "→"},
        {"i3/focus down", "Control+Mod1+Down", 125, kCtrl | kOpt, "↓"},
        {"i3/kill", "Mod4+Shift+q", 12, kCmd | kShift, "Q"},
        {"i3/focus up", "Group1+Ctrl+Up", 126, kCtrl, "↑"},
        {"i3/fullscreen toggle", "Mod4+f", 3, kCmd, "F"},
        // Left out: a comment, bindcode, Mod5, an unknown keysym, a key of
        // no key of ours, a mouse button, Group2, no command, and the lines
        // of the mode and bar blocks.
    };
    EXPECT_EQ(bindingRows(store), expected);

    const auto messages = i3.received();
    ASSERT_FALSE(messages.empty());
    // The first request is compared byte for byte, header included.
    EXPECT_EQ(messages.front(), framed(9, ""));  // GET_CONFIG, no payload

    const auto bindings = store.bindings();
    ASSERT_GE(bindings.size(), 2U);
    // Index 1 is "focus left", a command with a known display name; index 0 runs a program and
    // gets the fallback name.
    EXPECT_EQ(desktopActionName(bindings[1].action), "左のウインドウに切り替え");
    EXPECT_EQ(desktopActionName(bindings[0].action), kUnknownDesktopActionName);
    EXPECT_FALSE(store.canSwitchOff());
    EXPECT_FALSE(store.planSwitchOff(bindings[1]));
    // Built by hand, since planSwitchOff gives none. Even then this store must refuse to write.
    const DesktopShortcutStore::Change change{bindings[1].action, bindings[1].accelerator, nullptr,
                                              nullptr};
    EXPECT_FALSE(store.apply(change));
    EXPECT_EQ(store.restore(change), Restore::changedMeanwhile);
}

TEST(I3ConfigStore, ReadsEveryIncludedFileAsI3ReplacedItsVariables) {
    TempDir dir;
    const auto socket = dir.path() / "ipc";
    // The binding for Up appears both in config and in the first included file, yet one row is
    // expected for it. The rows must use the replaced contents, where $mod has already become
    // Mod1.
    const nlohmann::json reply = {
        {"config", "set $mod Mod1\ninclude ~/.config/i3/keys\nbindsym $mod+Up focus up\n"},
        {"included_configs",
         {{{"path", "/home/u/.config/i3/config"},
           {"raw_contents", "set $mod Mod1\nbindsym $mod+Up focus up\n"},
           {"variable_replaced_contents", "set Mod1 Mod1\nbindsym Mod1+Up focus up\n"}},
          {{"path", "/home/u/.config/i3/keys"},
           {"raw_contents", "bindsym $mod+Left focus left\n"},
           {"variable_replaced_contents", "bindsym Mod1+Left focus left\n"}}}}};
    FakeI3 i3(socket, framed(9, reply.dump()));
    I3ConfigStore store(socket, usKeyboardKeyCode);
    EXPECT_EQ(bindingRows(store),
              (std::vector<Row>{{"i3/focus up", "Mod1+Up", 126, kOpt, "↑"},
                                {"i3/focus left", "Mod1+Left", 123, kOpt, "←"}}));
}

// Every bad answer has to end the same way, unreachable and with no bindings, rather than with an
// exception or a partial list.
TEST(I3ConfigStore, WhatIsNotI3sAnswerInTimeListsNothing) {
    TempDir dir;
    const auto socket = dir.path() / "ipc";
    // A good payload, so that in the first three rows the framing alone is at fault. The row cut
    // at 30 bytes has the 14-byte header and 16 of the 43 payload bytes it announces.
    const std::string valid = nlohmann::json{{"config", "bindsym Mod4+Left focus left\n"}}.dump();
    const struct {
        const char* what;
        std::string reply;
    } cases[] = {
        {"another reply type", framed(1, valid)},
        {"another magic", "i3-IPC" + framed(9, valid).substr(6)},
        {"cut short", framed(9, valid).substr(0, 30)},
        {"no JSON", framed(9, "bindsym Mod4+Left focus left")},
        {"no config", framed(9, R"({"success": true})")},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeI3 i3(socket, c.reply);
        I3ConfigStore store(socket, usKeyboardKeyCode, std::chrono::milliseconds(500));
        EXPECT_FALSE(store.reachable());
        EXPECT_TRUE(store.bindings().empty());
        // A socket file stays behind when its server closes, and the next row's bind would fail on
        // it. After the last row this also leaves the path empty for the missing-socket check.
        std::filesystem::remove(socket);
    }

    I3ConfigStore missing(socket, usKeyboardKeyCode);
    EXPECT_FALSE(missing.reachable());
    EXPECT_TRUE(missing.bindings().empty());

    // An i3 that never answers holds the caller no longer than the timeout
    // (a generous bound, not a speed).
    FakeI3 hung(socket, "", /*silent=*/true);
    // Declared after the server, so it is destroyed first.
    I3ConfigStore store(socket, usKeyboardKeyCode, std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(store.bindings().empty());
    // Compares against 5 seconds with a timeout of 200 ms, which leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(I3ConfigStore, TheSocketIsTheOneI3sockNames) {
    TempDir dir;
    const auto socket = dir.path() / "ipc";
    FakeI3 i3(socket, framed(9, nlohmann::json{{"config", "bindsym Mod4+Up focus up\n"}}.dump()));
    {
        // Holds for this block alone, so the variable is no longer set to the socket when the
        // second half begins.
        ScopedEnv env("I3SOCK", socket.c_str());
        auto store = I3ConfigStore::forUser(usKeyboardKeyCode);
        EXPECT_TRUE(store.reachable());
        EXPECT_EQ(bindingRows(store),
                  (std::vector<Row>{{"i3/focus up", "Mod4+Up", 126, kCmd, "↑"}}));
    }
    // The server is still listening here, so finding nothing shows that the path came from the
    // variable.
    ScopedEnv unset("I3SOCK", nullptr);
    auto none = I3ConfigStore::forUser(usKeyboardKeyCode);
    EXPECT_FALSE(none.reachable());
    EXPECT_TRUE(none.bindings().empty());
}

}  // namespace
}  // namespace kadorina
