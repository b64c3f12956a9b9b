/*
 * Tests BluezMirror against a FakeBluez daemon on a private bus, making every mirror call on the
 * MainQueueThread through main.sync. The fixture builds the bus, a proxy and the mirror, then
 * waits for the mirror's first reset change. To know that earlier signals have arrived, it uses a
 * Ping round trip, or it observes changes until a wanted state or object appears. Tests drive the
 * fake with JSON commands. They check the adapter state, typed properties, the order of changes
 * and the bounds on what the mirror keeps.
 */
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

// A device under the adapter that addAdapter makes, at /org/bluez/hci0.
const std::string phone = "/org/bluez/hci0/dev_AC_37_43_0B_11_2F";

class BluezMirrorTest : public ::testing::Test {
protected:
    // Tears down on the main queue. The mirror and the proxy both come from the bus, so they go
    // before it.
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
            // Only the first reset fulfils the promise, because a promise takes set_value once;
            // every change is still recorded in changes.
            mirror->observe([this, &answered, first = true](const MirrorChange& change) mutable {
                changes.push_back(change);
                if (first && change.kind == MirrorChange::Kind::reset) {
                    first = false;
                    answered.set_value();
                }
            });
            // Before its first answer, the mirror's state is unknown.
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
            // The reply and an error both end the wait; only the arrival matters.
            bus->call(*proxy, proxy->createMethodCall("org.freedesktop.DBus.Peer", "Ping"),
                      [&](sdbus::MethodReply&, const sdbus::Error*) { answered.set_value(); });
        });
        tovi::testing::MainQueueThread::waitFor(future);
    }

    // Returns once the mirror's state is `wanted`, however many changes it takes to get there.
    void awaitState(AdapterState wanted) {
        std::promise<void> reached;
        auto future = reached.get_future();
        std::size_t observation = 0;
        main.sync([&] {
            // An observer sees only later changes, so a state already reached must be checked
            // here.
            if (mirror->state() == wanted) {
                reached.set_value();
                return;
            }
            // done keeps set_value to one call, as more changes may come before forget runs.
            observation = mirror->observe([&, done = false](const MirrorChange&) mutable {
                if (!done && mirror->state() == wanted) {
                    done = true;
                    reached.set_value();
                }
            });
        });
        tovi::testing::MainQueueThread::waitFor(future);
        // The observer captures this function's locals by reference, so it must be forgotten
        // before they leave scope.
        main.sync([&] { mirror->forget(observation); });
    }

    // Returns once the mirror holds an object at `path`, however many changes it takes to get there.
    void awaitObject(const std::string& path) {
        std::promise<void> kept;
        auto future = kept.get_future();
        std::size_t observation = 0;
        main.sync([&] {
            if (mirror->object(path) != nullptr) {
                kept.set_value();
                return;
            }
            observation = mirror->observe([&, done = false](const MirrorChange&) mutable {
                // done stops a second set_value once the object is there.
                if (!done && mirror->object(path) != nullptr) {
                    done = true;
                    kept.set_value();
                }
            });
        });
        tovi::testing::MainQueueThread::waitFor(future);
        // The observer captures locals by reference and must go before they do.
        main.sync([&] { mirror->forget(observation); });
    }

    AdapterState state(std::initializer_list<std::string_view> needs = {}) {
        // `needs` names interfaces the adapter must offer. The state is missing when any of them
        // is absent, and an empty list asks only about the adapter.
        return main.sync([&] { return mirror->state(needs); });
    }

    tovi::testing::PrivateBus privateBus;
    tovi::testing::MainQueueThread main;
    std::unique_ptr<dbus::BusConnection> bus;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::unique_ptr<BluezMirror> mirror;
    // Filled by the observer that start() registers.
    std::vector<MirrorChange> changes; // main queue only
};

} // namespace

TEST_F(BluezMirrorTest, CopiesAdaptersAndDevicesWithTheirTypedProperties) {
    // Everything is set up before start(), so it all arrives in the mirror's first answer.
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
        // Class is read as a 32-bit unsigned number, so 0x5a020c comes back unchanged.
        EXPECT_EQ(mirror->property<std::uint32_t>(phone, bluetooth::deviceInterface, "Class"), 0x5a020cu);
        EXPECT_EQ(mirror->property<bool>(phone, bluetooth::deviceInterface, "Paired"), true);
        EXPECT_EQ(mirror->property<std::vector<std::string>>(phone, bluetooth::deviceInterface, "UUIDs"),
                  std::vector<std::string>{"0000111f-0000-1000-8000-00805f9b34fb"});
        // The battery level sits on its own interface and is read as a byte.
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
    // One settle covers all three commands, since their signals come before the Ping reply.
    settle();
    EXPECT_EQ(state(), AdapterState::off);
    main.sync([&] {
        EXPECT_EQ(mirror->property<bool>(phone, bluetooth::deviceInterface, "Connected"), true);
        // Index 0 is the first reset, followed by the device's addition, its Connected change and
        // a change for the power-off.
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
    // Removing the device drops the whole object and ends the changes with a removed entry.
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
    // With no interfaces asked for, the adapter alone is enough for on.
    EXPECT_EQ(state(), AdapterState::on);
    EXPECT_EQ(state({bluetooth::gattManagerInterface}), AdapterState::on);
    EXPECT_EQ(state({bluetooth::gattManagerInterface, bluetooth::advertisingManagerInterface}),
              AdapterState::missing);
}

TEST_F(BluezMirrorTest, WithoutTheDaemonOrAdapterItIsMissingAndItStartsOverWhenTheDaemonComes) {
    // With no fake on the bus, the first answer finds no daemon.
    start();
    EXPECT_EQ(state(), AdapterState::missing);

    // The name's new owner makes the mirror ask again.
    auto fake = std::make_unique<tovi::testing::FakeBluez>(privateBus.address());
    // An adapter added with false shows as off once the mirror has asked again.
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
    // After the fake's deny command, the mirror's first answer is notAllowed.
    start();
    EXPECT_EQ(state(), AdapterState::notAllowed);
}

// Only what a backend reads is kept, and only in the type it reads it as and up to the size of a property.
TEST_F(BluezMirrorTest, KeepsOnlyThePropertiesThatAreReadAndNoneOverItsSize) {
    const std::string uuid = "9d7a0001-51c3-4a8e-b2f4-746f76690001";
    // The UUID is 36 bytes, and the test takes those 36 plus `most` value bytes to be exactly
    // maximumPropertyBytes.
    const std::size_t most = bluetooth::maximumPropertyBytes - uuid.size();
    tovi::testing::FakeBluez fake(privateBus.address());
    fake.addAdapter();
    fake.command({{"op", "device"},
                  {"path", phone},
                  {"props",
                   {{"Address", "AC:37:43:0B:11:2F"},
                    {"Alias", "Pixel"},
                    {"ManufacturerData", {{"224", 1000}}},
                    {"ServiceData", {{uuid, most}}}}}});
    // One kept crowd object at /org/bluez/hci0/crowd_0 comes with the interfaces counted below.
    fake.command({{"op", "crowd"}, {"count", 1}, {"keep", true}});
    start();
    const std::string crowd = "/org/bluez/hci0/crowd_0";
    const auto serviceData = [&](const std::string& path) {
        return mirror->property<bluetooth::ServiceData>(path, bluetooth::deviceInterface, "ServiceData");
    };
    main.sync([&] {
        const auto& kept = mirror->interface(phone, bluetooth::deviceInterface);
        ASSERT_NE(kept, nullptr);
        // Alias and ManufacturerData were sent but are not among what is kept.
        EXPECT_EQ(kept->count("Alias"), 0u);
        EXPECT_EQ(kept->count("ManufacturerData"), 0u);
        ASSERT_TRUE(serviceData(phone).has_value()); // exactly at the limit
        // The standard interfaces that came with an object aren't kept.
        EXPECT_EQ(mirror->object(crowd)->size(), 1u);
        EXPECT_EQ(mirror->object(crowd)->count(bluetooth::deviceInterface), 1u);
    });

    const struct {
        const char* what;
        nlohmann::json props;
        bool serviceDataKept;
        std::optional<std::string> address;
    } steps[] = {
        {"one byte over the limit", {{"ServiceData", {{uuid, most + 1}}}}, false, "AC:37:43:0B:11:2F"},
        {"back under it", {{"ServiceData", {{uuid, 4}}}}, true, "AC:37:43:0B:11:2F"},
        {"far over it", {{"ServiceData", {{uuid, 1 << 20}}}}, false, "AC:37:43:0B:11:2F"},
        {"a text over the limit",
         {{"Address", std::string(bluetooth::maximumPropertyBytes + 1, 'A')}},
         false,
         std::nullopt},
    };
    // The steps run in order on the same device. Each over-limit value drops only that property:
    // Address stays through the ServiceData steps until its own step is too long. The far-over
    // step sends 1,048,576 value bytes.
    for (const auto& c : steps) {
        fake.command(
            {{"op", "set"}, {"path", phone}, {"interface", bluetooth::deviceInterface}, {"props", c.props}});
        settle();
        main.sync([&] {
            EXPECT_EQ(serviceData(phone).has_value(), c.serviceDataKept) << c.what;
            EXPECT_EQ(mirror->property<std::string>(phone, bluetooth::deviceInterface, "Address"), c.address)
                << c.what;
        });
    }
}

// Objects that go make room for new ones, whatever their number, even when they name only some of the
// interfaces they came with; within its bounds, by number and by bytes, the mirror keeps what fits and
// ignores the rest until room is made. An object ignored for want of room is read again when it changes
// once there is room.
TEST_F(BluezMirrorTest, ObjectsThatGoMakeRoomAndWhatIsKeptIsBoundedByNumberAndBytes) {
    const struct {
        const char* bound;
        std::size_t count;
        nlohmann::json props;
        std::size_t fewest, most; // of the crowd kept
    } cases[] = {
        {"number", BluezMirror::maximumObjects + 100, nlohmann::json::object(),
         BluezMirror::maximumObjects - 1, BluezMirror::maximumObjects - 1},
        {"bytes",
         300,
         {{"ServiceData", {{"9d7a0001-51c3-4a8e-b2f4-746f76690001", 60'000}}}},
         BluezMirror::maximumBytes / 61'000,
         BluezMirror::maximumBytes / 60'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        // Each case starts from a fresh mirror, and the first reset is of nothing.
        main.sync([&] {
            mirror.reset();
            proxy.reset();
            bus.reset();
        });
        tovi::testing::FakeBluez fake(privateBus.address());
        fake.addAdapter();
        start();
        // Minus one for the adapter, so only devices are counted.
        const auto count = [&] { return main.sync([&] { return mirror->objects().size() - 1; }); };

        fake.command({{"op", "crowd"}, {"count", 100}, {"props", c.props}});
        settle();
        // A crowd sent without keep leaves nothing beyond the adapter, so the bounds below start
        // from empty.
        EXPECT_EQ(count(), 0u);

        nlohmann::json props = c.props;
        // Only the phone gets an Address; the crowd gets c.props alone.
        props["Address"] = "AC:37:43:0B:11:2F";
        fake.command({{"op", "crowd"}, {"count", c.count}, {"props", c.props}, {"keep", true}});
        fake.command({{"op", "device"}, {"path", phone}, {"props", props}});
        settle();
        EXPECT_GE(count(), c.fewest);
        EXPECT_LE(count(), c.most);
        // The phone came after the crowd filled the room, so it is not kept.
        main.sync([&] { EXPECT_EQ(mirror->object(phone), nullptr); });

        for (std::size_t index = 0; index < 10; ++index) {
            // Ten removals make room for the phone again.
            fake.command({{"op", "remove"}, {"path", "/org/bluez/hci0/crowd_" + std::to_string(index)}});
        }
        fake.command({{"op", "set"},
                      {"path", phone},
                      {"interface", bluetooth::deviceInterface},
                      {"props", {{"Connected", true}}}});
        awaitObject(phone);
        main.sync([&] {
            // The phone's Address was sent only when it was added. Seeing it here shows that the
            // change made the mirror read the whole object, not just Connected.
            EXPECT_EQ(mirror->property<std::string>(phone, bluetooth::deviceInterface, "Address"),
                      "AC:37:43:0B:11:2F");
            EXPECT_EQ(mirror->property<bool>(phone, bluetooth::deviceInterface, "Connected"), true);
        });

        fake.command({{"op", "remove"}, {"path", phone}});
        // The phone's own removal frees its room, so adding it again is kept.
        fake.command({{"op", "device"}, {"path", phone}, {"props", props}});
        settle();
        main.sync([&] { EXPECT_NE(mirror->object(phone), nullptr); });
    }
}
