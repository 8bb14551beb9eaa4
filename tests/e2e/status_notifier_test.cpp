// The tray icon on a desktop whose tray speaks StatusNotifierItem over D-Bus
// instead of XEmbed: the built executable beside a real host, xfce4-panel
// with its status tray plugin (which is also the StatusNotifierWatcher), on
// the private session's own bus. The host's side is read over that bus with
// gdbus, as any host would read it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app_in_session.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::eventually;
using testing::XSession;

// One panel along the top holding only the status tray; "configver" 2 says
// the configuration is current, so the panel asks nothing at its first start.
constexpr const char* kPanelChannel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

class StatusNotifier : public testing::AppInSession {
  protected:
    void SetUp() override {
        XSession::Options options;
        options.sessionBus = true;
        startSession(options);
        env_ = session_->clientEnvironment();
        const fs::path channels =
            fs::path(env_.at("XDG_CONFIG_HOME")) / "xfce4/xfconf/xfce-perchannel-xml";
        fs::create_directories(channels);
        std::ofstream(channels / "xfce4-panel.xml") << kPanelChannel;
        std::string error;
        panel_ = AppProcess::start({"/usr/bin/xfce4-panel"},
                                   {session_->display(), home_.path() / "panel", env_}, &error);
        ASSERT_TRUE(panel_) << error;
        ASSERT_TRUE(eventually([&] {
            return watcher("IsStatusNotifierHostRegistered").find("true") != std::string::npos;
        })) << "the panel hosts no status notifier items\n"
            << panel_->errors();
    }

    // What gdbus prints for a call on the session's bus; empty when it fails.
    std::string gdbus(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--session"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string error;
        auto call =
            AppProcess::start(argv, {session_->display(), home_.path() / "gdbus", env_}, &error);
        if (!call) {
            ADD_FAILURE() << error;
            return {};
        }
        const auto status = call->wait(10s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? call->output()
                                                                         : std::string();
    }

    std::string watcher(const std::string& property) {
        return gdbus({"--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                      "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                      "org.kde.StatusNotifierWatcher", property});
    }

    std::map<std::string, std::string> env_;
    std::unique_ptr<AppProcess> panel_;
};

// The program's icon goes to the host as a StatusNotifierItem: the desktop
// counts as having a tray (nothing said, no settings window at launch), the
// item is registered with the watcher, and the menu it exports shows each
// key as the settings window does.
TEST_F(StatusNotifier, TheIconAndItsMenuReachARealHost) {
    startApp(env_);
    std::string items;
    ASSERT_TRUE(eventually([&] {
        items = watcher("RegisteredStatusNotifierItems");
        return items.find("/StatusNotifierItem") != std::string::npos;
    })) << items
        << report();
    // "(<[':1.9/StatusNotifierItem']>,)": the item's bus name before the path.
    const auto start = items.find("':") + 1;
    const std::string service = items.substr(start, items.find('/', start) - start);
    EXPECT_EQ(gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                     "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", service}),
              "(uint32 " + std::to_string(app_->pid()) + ",)\n")
        << "the item is the program's";

    const std::string menuPath =
        gdbus({"--dest", service, "--object-path", "/StatusNotifierItem", "--method",
               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
    const auto quote = menuPath.find("'/");
    ASSERT_NE(quote, std::string::npos) << menuPath;
    const std::string menu = menuPath.substr(quote + 1, menuPath.find('\'', quote + 1) - quote - 1);
    const std::string layout =
        gdbus({"--dest", service, "--object-path", menu, "--method",
               "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"});
    for (const char* label :
         {"'左に寄せる\\t⌥⌘←'", "'最大化\\t⌃⌥↩'", "'設定…\\t⌘,'", "'カドリナを終了\\t⌘Q'"}) {
        EXPECT_NE(layout.find(label), std::string::npos) << label << "\n" << layout;
    }

    EXPECT_EQ(app_->errors().find("no system tray"), std::string::npos) << report();
    for (const auto w : probe_->clientsOf(app_->pid())) {
        EXPECT_NE(probe_->title(w), "設定") << "the tray is the way in";
    }
    ASSERT_TRUE(app_->signal(SIGTERM));
    const auto status = app_->wait(10s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << report();
}

}  // namespace
}  // namespace kadorina
