// Tests of the broker fixture itself: a restart keeps retained messages, a pause holds delivery, TLS and users refuse.
#include "support/broker.h"

#include <gtest/gtest.h>

#include <future>

#include "support/test_support.h"

namespace {

// Each test runs a mosquitto of its own and looks at it from outside: messages go in through
// publish and come back through a Subscriber, where has finds one by topic, payload and retained
// flag together. In between, the tests stop, restart or pause the broker or restrict who may
// connect, and check what its clients notice. Clients need a broker that is up, so a test first
// asserts ok() and shows why() on failure. Waits for messages have a time limit, so a lost message
// fails the test instead of hanging it.
bool has(const std::vector<tw_test::Message>& messages, const std::string& topic, const std::string& payload,
         bool retained)
{
    for (const tw_test::Message& m : messages) {
        if (m.topic == topic && m.payload == payload && m.retained == retained)
            return true;
    }
    return false;
}

TEST(Broker, RetainedMessageSurvivesRestartOnTheSamePort)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    // Kept to compare after the restart: a client that reconnects by itself goes back to the
    // address it was given.
    const uint16_t port = broker.port();
    tw_test::Subscriber live(broker, "plant/#");
    ASSERT_TRUE(live.ok()) << live.why();

    ASSERT_TRUE(tw_test::publish(broker, "plant/a/state", "{\"lamp\":\"on\"}", true));
    // A subscriber already there gets it as a live message, not as a retained one.
    EXPECT_TRUE(live.wait([](auto& m) { return has(m, "plant/a/state", "{\"lamp\":\"on\"}", false); }, 5000));

    broker.stop();
    EXPECT_FALSE(broker.running());
    ASSERT_TRUE(broker.start()) << broker.why();
    EXPECT_EQ(broker.port(), port);

    // A broker sets the retained flag when it sends a stored message to a new subscription, so
    // this needs a subscriber made after the restart; live got the message with the flag clear.
    tw_test::Subscriber late(broker, "plant/#");
    ASSERT_TRUE(late.ok()) << late.why();
    EXPECT_TRUE(late.wait([](auto& m) { return has(m, "plant/a/state", "{\"lamp\":\"on\"}", true); }, 5000));

    // The first subscriber reconnected by itself and its session kept the subscription.
    ASSERT_TRUE(tw_test::publish(broker, "plant/a/event", "after", false));
    // The longer limit covers live's reconnection as well as the delivery; if live is not back
    // yet, its persistent session holds the QoS 1 message.
    EXPECT_TRUE(live.wait([](auto& m) { return has(m, "plant/a/event", "after", false); }, 10000));
    EXPECT_GE(live.reconnects(), 1);
}

TEST(Broker, PauseHoldsDeliveryUntilResumed)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "plant/#");
    ASSERT_TRUE(sub.ok()) << sub.why();

    broker.pause();
    // A QoS 1 publish ends only with the broker's acknowledgement, so calling it on this thread
    // would block before resume() is reached.
    auto sent =
        std::async(std::launch::async, [&] { return tw_test::publish(broker, "plant/b/event", "held", false); });
    EXPECT_FALSE(sub.wait([](auto& m) { return !m.empty(); }, 700)) << "delivered while the broker was stopped";
    broker.resume();
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(sub.wait([](auto& m) { return has(m, "plant/b/event", "held", false); }, 5000));
}

TEST(Broker, TlsAndPasswordsAcceptTheRightClientOnly)
{
    tw_test::BrokerOptions opts;
    opts.tls = true;
    opts.requireCertificate = true;
    opts.users = {{"plant", "s3cret pass"}};
    tw_test::Broker broker(opts);
    ASSERT_TRUE(broker.ok()) << broker.why();
    // The static programs find "localhost" where the daemon does: in the hosts file under the root.
    tw_test::TempRoot root;
    root.write("/etc/hosts", "127.0.0.1 localhost\n");

    struct Row {
        const char* legend;
        bool wrongCa;
        const char* password;
        bool clientCertificate;
        const char* host;
        bool accepted;
    };
    // Each refused row differs from the first row in one respect only, so the refusal can be put
    // down to that.
    const Row rows[] = {
        {"right CA, password and client certificate", false, "s3cret pass", true, "127.0.0.1", true},
        {"the server's name as its certificate has it", false, "s3cret pass", true, "localhost", true},
        {"wrong password", false, "s3cret", true, "127.0.0.1", false},
        {"no user at all", false, nullptr, true, "127.0.0.1", false},
        {"server certificate from another CA", true, "s3cret pass", true, "127.0.0.1", false},
        {"no client certificate", false, "s3cret pass", false, "127.0.0.1", false},
    };
    for (const Row& row : rows) {
        tw_test::SubscriberOptions so;
        so.host = row.host;
        so.cafile = row.wrongCa ? broker.wrongCafile() : broker.cafile();
        // A null password leaves the user name out too, which makes the client anonymous.
        if (row.password != nullptr) {
            so.username = "plant";
            so.password = row.password;
        }
        if (row.clientCertificate) {
            so.certfile = broker.certfile();
            so.keyfile = broker.keyfile();
        }
        so.timeoutMs = 5000;
        tw_test::Subscriber sub(broker, "plant/#", so);
        EXPECT_EQ(sub.ok(), row.accepted) << row.legend << ": " << sub.why();
        if (!row.accepted) {
            EXPECT_FALSE(sub.why().empty()) << row.legend;
        }
    }
}

TEST(Broker, PlainPasswordBrokerRefusesAnonymousClients)
{
    tw_test::BrokerOptions opts;
    opts.users = {{"plant", "right"}, {"viewer", "other"}};
    tw_test::Broker broker(opts);
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::SubscriberOptions anonymous;
    anonymous.timeoutMs = 5000;
    EXPECT_FALSE(tw_test::Subscriber(broker, "#", anonymous).ok());
    tw_test::SubscriberOptions viewer = anonymous;
    viewer.username = "viewer";
    viewer.password = "other";
    tw_test::Subscriber sub(broker, "#", viewer);
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::SubscriberOptions plant = anonymous;
    plant.username = "plant";
    plant.password = "right";
    // The publisher logs in as the first user and the subscriber as the second, so both entries of
    // the password file are used.
    ASSERT_TRUE(tw_test::publish(broker, "x/y", "z", false, plant));
    EXPECT_TRUE(sub.wait_count(1, 5000));
}

}  // namespace
