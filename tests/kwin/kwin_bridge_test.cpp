// The bridge's side of the talk with KWin, against a KWin of the test's own:
// a connection on a private bus that owns org.kde.KWin and answers
// org.kde.kwin.Scripting as KWin does, "running" the script only in that it
// reads the script's configuration line and says Hello from KWin's name when
// the test wants it to. So the moments a real KWin gives no control over (a
// Hello later than the bridge waits, a script that never answers) are the
// test's to choose.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../desktop/private_bus.h"
#include "kwin_bridge.h"
#include "manual_dispatch.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace kadorina {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kScriptingXml = R"xml(<node>
  <interface name="org.kde.kwin.Scripting">
    <method name="isScriptLoaded">
      <arg type="s" direction="in"/><arg type="b" direction="out"/>
    </method>
    <method name="loadScript">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
    <method name="start"/>
    <method name="unloadScript">
      <arg type="s" direction="in"/><arg type="b" direction="out"/>
    </method>
  </interface>
</node>)xml";

// KWin's scripting object, served on a bus thread of its own. Inspection:
// the calls it was sent, in order, with their first argument.
class FakeKWin {
  public:
    explicit FakeKWin(const std::string& address) {
        std::string error;
        connection_ = openPrivateBus(address, &error);
        if (connection_ == nullptr) {
            ADD_FAILURE() << error;
            return;
        }
        thread_.registerWith([&] {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kScriptingXml, nullptr);
            registration_ = g_dbus_connection_register_object(
                connection_, "/Scripting", node->interfaces[0], &kVTable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
        });
        thread_.start();
        const VariantPtr owned = callOn(
            connection_, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
            "RequestName", g_variant_new("(su)", "org.kde.KWin", 4u), "(u)", 2s, &error);
        EXPECT_TRUE(owned) << error;
    }
    ~FakeKWin() {
        thread_.stop();
        if (connection_ != nullptr) {
            g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    FakeKWin(const FakeKWin&) = delete;
    FakeKWin& operator=(const FakeKWin&) = delete;

    // Whether start() has the script say Hello at once.
    void setAnswers(bool answers) {
        const std::lock_guard lock(mutex_);
        answers_ = answers;
    }
    // The script says Hello now, as KWin; whether the program took it.
    bool sayHello() {
        std::string service;
        std::string path;
        {
            const std::lock_guard lock(mutex_);
            service = service_;
            path = path_;
        }
        return static_cast<bool>(callOn(connection_,
                                        {service.c_str(), path.c_str(), KWinBridge::kInterface},
                                        "Hello", g_variant_new("(s)", "test"), nullptr, 2s));
    }
    std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    void forgetCalls() {
        const std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // The unique name the loaded script calls, from its configuration.
    std::string programName() const {
        const std::lock_guard lock(mutex_);
        return service_;
    }
    bool loaded() const {
        const std::lock_guard lock(mutex_);
        return loaded_;
    }

  private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        static_cast<FakeKWin*>(data)->handle(method, parameters, invocation);
    }

    void handle(const std::string& method, GVariant* parameters, GDBusMethodInvocation* call) {
        std::unique_lock lock(mutex_);
        const gchar* first = nullptr;
        if (g_variant_n_children(parameters) > 0) {
            g_variant_get_child(parameters, 0, "&s", &first);
        }
        calls_.push_back(method + (first != nullptr ? " " + std::string(first) : ""));
        if (method == "isScriptLoaded") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(b)", loaded_));
        } else if (method == "unloadScript") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(b)", loaded_));
            loaded_ = false;
        } else if (method == "loadScript") {
            // The configuration is the script's first line:
            // var kadorina = {...};
            std::ifstream in(first);
            std::string line;
            std::getline(in, line);
            const auto begin = line.find('{');
            const auto config = nlohmann::json::parse(
                line.substr(begin, line.rfind('}') + 1 - begin), nullptr, false);
            if (!config.is_discarded()) {
                service_ = config.value("service", "");
                path_ = config.value("path", "");
            }
            loaded_ = true;
            g_dbus_method_invocation_return_value(call, g_variant_new("(i)", 0));
        } else {
            const bool answers = answers_ && loaded_;
            lock.unlock();
            g_dbus_method_invocation_return_value(call, nullptr);
            if (answers) {
                EXPECT_TRUE(sayHello());
            }
        }
    }

    static constexpr GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};

    GDBusConnection* connection_ = nullptr;
    unsigned registration_ = 0;
    BusThread thread_;
    mutable std::mutex mutex_;
    bool answers_ = true;
    bool loaded_ = false;
    std::string service_;
    std::string path_;
    std::vector<std::string> calls_;
};

class KWinBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        bus_ = testing::PrivateBus::start({}, &error);
        ASSERT_TRUE(bus_) << error;
        kwin_ = std::make_unique<FakeKWin>(bus_->address());
    }

    KWinBridge::Options options() const {
        KWinBridge::Options o;
        o.busAddress = bus_->address();
        o.scriptFile = dir_.path() / "kadorina-kwin.js";
        o.actions = {{1, "kadorina-left", "左"}};
        o.snapshotAction = {0, "kadorina-snapshot", "カドリナ"};
        o.helloTimeout = 300ms;
        return o;
    }

    std::unique_ptr<KWinBridge> open() {
        std::string error;
        auto bridge = KWinBridge::open(dispatch_, options(), &error);
        EXPECT_TRUE(bridge) << error;
        if (bridge) {
            bridge->setReadyHandler([this] { ++readied_; });
        }
        return bridge;
    }

    // Runs what the bridge's bus thread handed to the main thread.
    void settle() {
        (void)dispatch_.waitForPending(1, 2s);
        dispatch_.drain();
    }

    testing::TempDir dir_;
    std::unique_ptr<testing::PrivateBus> bus_;
    std::unique_ptr<FakeKWin> kwin_;
    testing::ManualDispatch dispatch_;
    int readied_ = 0;
};

TEST_F(KWinBridgeTest, AScriptThatAnswersAtOnceIsReadyAndItsFileIsTheUsersAlone) {
    const auto bridge = open();
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(bridge->ready()) << bridge->failure();
    EXPECT_EQ(kwin_->calls(),
              (std::vector<std::string>{"isScriptLoaded kadorina",
                                        "loadScript " + options().scriptFile.string(), "start"}));
    struct stat st {};
    ASSERT_EQ(::stat(options().scriptFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readied_, 0);
}

// A Hello later than the bridge waits still makes the script ready, and the
// program is told so (its shortcuts were given while the script's actions did
// not exist yet); one that is not from KWin's name changes nothing.
TEST_F(KWinBridgeTest, ALateHelloMakesItReadyAndSaysSoOnce) {
    kwin_->setAnswers(false);
    const auto bridge = open();
    ASSERT_TRUE(bridge);
    EXPECT_FALSE(bridge->ready());
    EXPECT_EQ(bridge->failure(), "KWin loaded the script, but it did not answer");

    std::string error;
    GDBusConnection* stranger = openPrivateBus(bus_->address(), &error);
    ASSERT_NE(stranger, nullptr) << error;
    // Only KWin's name may call; the bridge's own name is in the script.
    const std::string bridgeName = kwin_->programName();
    ASSERT_FALSE(bridgeName.empty());
    EXPECT_FALSE(callOn(stranger,
                        {bridgeName.c_str(), KWinBridge::kObjectPath, KWinBridge::kInterface},
                        "Hello", g_variant_new("(s)", "test"), nullptr, 2s, &error));
    g_object_unref(stranger);
    dispatch_.drain();
    EXPECT_FALSE(bridge->ready());
    EXPECT_EQ(readied_, 0);

    ASSERT_TRUE(kwin_->sayHello());
    settle();
    EXPECT_TRUE(bridge->ready());
    EXPECT_TRUE(bridge->failure().empty());
    EXPECT_EQ(readied_, 1);

    ASSERT_TRUE(kwin_->sayHello());
    settle();
    EXPECT_EQ(readied_, 1);
}

// Asked again (the permission item), a bridge whose script never answered
// unloads what KWin still holds of it and loads it anew; once it runs, the
// program is told, and asking once more sends KWin nothing.
TEST_F(KWinBridgeTest, ReconnectLoadsTheScriptAnewAndSaysItIsReady) {
    kwin_->setAnswers(false);
    const auto bridge = open();
    ASSERT_TRUE(bridge);
    ASSERT_FALSE(bridge->ready());
    EXPECT_FALSE(bridge->reconnect());
    EXPECT_EQ(readied_, 0);

    kwin_->setAnswers(true);
    kwin_->forgetCalls();
    EXPECT_TRUE(bridge->reconnect());
    EXPECT_EQ(kwin_->calls(),
              (std::vector<std::string>{"isScriptLoaded kadorina", "unloadScript kadorina",
                                        "loadScript " + options().scriptFile.string(), "start"}));
    EXPECT_EQ(readied_, 1);

    kwin_->forgetCalls();
    EXPECT_TRUE(bridge->reconnect());
    EXPECT_TRUE(kwin_->calls().empty());
    EXPECT_EQ(readied_, 1);
}

TEST_F(KWinBridgeTest, TheEndUnloadsTheScriptAndRemovesItsFile) {
    auto bridge = open();
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(kwin_->loaded());
    bridge.reset();
    EXPECT_FALSE(kwin_->loaded());
    EXPECT_FALSE(fs::exists(options().scriptFile));
}

}  // namespace
}  // namespace kadorina
