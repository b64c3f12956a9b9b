#include "Platform/Bluetooth/BluezMirror.hpp"

#include "FakeBluez.hpp"
#include "MainQueueThread.hpp"
#include "PrivateBus.hpp"

#include <future>
#include <gtest/gtest.h>
#include <sdbus-c++/IProxy.h>

using namespace tovi;
using bluetooth::AdapterState;
using bluetooth::BluezMirror;
using bluetooth::MirrorChange;

namespace {

const std::string phone = "/org/bluez/hci0/dev_AC_37_43_0B_11_2F";

class BluezMirrorTest : public ::testing::Test {
protected:
    ~BluezMirrorTest() override {
        main.sync([&] {
            mirror.reset();
            proxy.reset();
            bus.reset();
        });
    }

    // Makes the mirror and waits for its first answer.
    void start() {
        std::promise<void> answered;
        auto future = answered.get_future();
        main.sync([&] {
            bus = dbus::BusConnection::at(main.queue(), privateBus.address());
            proxy = sdbus::createProxy(bus->connection(), "org.bluez", "/");
            mirror = std::make_unique<BluezMirror>(*bus);
            mirror->observe([this, &answered, first = true](const MirrorChange& change) mutable {
                changes.push_back(change);
                if (first && change.kind == MirrorChange::Kind::reset) {
                    first = false;
                    answered.set_value();
                }
            });
            EXPECT_EQ(mirror->state(), AdapterState::unknown);
        });
        tovi::testing::MainQueueThread::waitFor(future);
    }

    // Returns once every signal that the stand-in sent before now has reached the mirror: the answer to a
    // ping comes after them on the same path.
    void settle() {
        std::promise<void> answered;
        auto future = answered.get_future();
        main.sync([&] {
            proxy->callMethodAsync("Ping")
                .onInterface("org.freedesktop.DBus.Peer")
                .uponReplyInvoke([&](const sdbus::Error*) { answered.set_value(); });
            bus->poke();
        });
        tovi::testing::MainQueueThread::waitFor(future);
    }

    // Returns once the mirror's state is `wanted`, however many changes it takes to get there.
    void awaitState(AdapterState wanted) {
        std::promise<void> reached;
        auto future = reached.get_future();
        std::size_t observation = 0;
        main.sync([&] {
            if (mirror->state() == wanted) {
                reached.set_value();
                return;
            }
            observation = mirror->observe([&, done = false](const MirrorChange&) mutable {
                if (!done && mirror->state() == wanted) {
                    done = true;
                    reached.set_value();
                }
            });
        });
        tovi::testing::MainQueueThread::waitFor(future);
        main.sync([&] { mirror->forget(observation); });
    }

    AdapterState state(std::initializer_list<std::string_view> needs = {}) {
        return main.sync([&] { return mirror->state(needs); });
    }

    tovi::testing::PrivateBus privateBus;
    tovi::testing::MainQueueThread main;
    std::unique_ptr<dbus::BusConnection> bus;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::unique_ptr<BluezMirror> mirror;
    std::vector<MirrorChange> changes; // main queue only
};

} // namespace

TEST_F(BluezMirrorTest, CopiesAdaptersAndDevicesWithTheirTypedProperties) {
    tovi::testing::FakeBluez fake(privateBus.address());
    fake.addAdapter();
    fake.command({{"op", "device"},
                  {"path", phone},
                  {"props",
                   {{"Address", "AC:37:43:0B:11:2F"},
                    {"Name", "Pixel"},
                    {"Class", 0x5a020c},
                    {"Paired", true},
                    {"UUIDs", {"0000111f-0000-1000-8000-00805f9b34fb"}}}},
                  {"battery", 80}});
    start();
    EXPECT_EQ(state(), AdapterState::on);
    main.sync([&] {
        EXPECT_EQ(mirror->adapterPath(), "/org/bluez/hci0");
        EXPECT_EQ(mirror->property<std::string>(phone, bluetooth::deviceInterface, "Address"),
                  "AC:37:43:0B:11:2F");
        EXPECT_EQ(mirror->property<std::uint32_t>(phone, bluetooth::deviceInterface, "Class"), 0x5a020cu);
        EXPECT_EQ(mirror->property<bool>(phone, bluetooth::deviceInterface, "Paired"), true);
        EXPECT_EQ(mirror->property<std::vector<std::string>>(phone, bluetooth::deviceInterface, "UUIDs"),
                  std::vector<std::string>{"0000111f-0000-1000-8000-00805f9b34fb"});
        EXPECT_EQ(mirror->property<std::uint8_t>(phone, bluetooth::batteryInterface, "Percentage"), 80);
        // A property of another type than asked for is absent, not a throw.
        EXPECT_EQ(mirror->property<std::string>(phone, bluetooth::deviceInterface, "Class"), std::nullopt);
        EXPECT_EQ(mirror->property<bool>(phone, bluetooth::deviceInterface, "Nothing"), std::nullopt);
    });
}

TEST_F(BluezMirrorTest, FollowsPowerDevicesAndPropertiesAsTheDaemonChangesThem) {
    tovi::testing::FakeBluez fake(privateBus.address());
    fake.addAdapter();
    start();
    ASSERT_EQ(state(), AdapterState::on);

    fake.command({{"op", "device"}, {"path", phone}, {"props", {{"Address", "AC:37:43:0B:11:2F"}}}});
    fake.command({{"op", "set"},
                  {"path", phone},
                  {"interface", bluetooth::deviceInterface},
                  {"props", {{"Connected", true}}}});
    fake.command({{"op", "set"},
                  {"path", "/org/bluez/hci0"},
                  {"interface", bluetooth::adapterInterface},
                  {"props", {{"Powered", false}}}});
    settle();
    EXPECT_EQ(state(), AdapterState::off);
    main.sync([&] {
        EXPECT_EQ(mirror->property<bool>(phone, bluetooth::deviceInterface, "Connected"), true);
        ASSERT_GE(changes.size(), 4u);
        const auto& added = changes[1];
        EXPECT_EQ(added.kind, MirrorChange::Kind::added);
        EXPECT_EQ(added.path, phone);
        const auto& connected = changes[2];
        EXPECT_EQ(connected.kind, MirrorChange::Kind::changed);
        EXPECT_EQ(connected.interfaces, std::vector<std::string>{bluetooth::deviceInterface});
        EXPECT_EQ(connected.properties, std::vector<std::string>{"Connected"});
    });

    fake.command({{"op", "remove"}, {"path", phone}});
    settle();
    main.sync([&] {
        EXPECT_EQ(mirror->object(phone), nullptr);
        EXPECT_EQ(changes.back().kind, MirrorChange::Kind::removed);
    });
}

TEST_F(BluezMirrorTest, AnAdapterWithoutARoleIsMissingForThatRoleOnly) {
    tovi::testing::FakeBluez fake(privateBus.address());
    fake.command({{"op", "adapter"}, {"roles", {"gatt"}}});
    start();
    EXPECT_EQ(state(), AdapterState::on);
    EXPECT_EQ(state({bluetooth::gattManagerInterface}), AdapterState::on);
    EXPECT_EQ(state({bluetooth::gattManagerInterface, bluetooth::advertisingManagerInterface}),
              AdapterState::missing);
}

TEST_F(BluezMirrorTest, WithoutTheDaemonOrAdapterItIsMissingAndItStartsOverWhenTheDaemonComes) {
    start();
    EXPECT_EQ(state(), AdapterState::missing);

    // The name's new owner makes the mirror ask again.
    auto fake = std::make_unique<tovi::testing::FakeBluez>(privateBus.address());
    fake->addAdapter(false);
    awaitState(AdapterState::off);

    // The daemon goes: everything it had goes with it.
    fake.reset();
    awaitState(AdapterState::missing);
    main.sync([&] { EXPECT_TRUE(mirror->objects().empty()); });
}

TEST_F(BluezMirrorTest, ARefusedBusIsNotAllowed) {
    tovi::testing::FakeBluez fake(privateBus.address());
    fake.addAdapter();
    fake.command({{"op", "deny"}});
    start();
    EXPECT_EQ(state(), AdapterState::notAllowed);
}
