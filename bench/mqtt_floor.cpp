// What one QoS 1 message costs the publishing process in the Paho C client
// alone, without any of our publisher's work: an event-sized message at a
// time, a message every PERIOD_US, to a running broker, until each is
// acknowledged. Built twice (bench/CMakeLists.txt):
//   mqtt_floor_async   the asynchronous client, as the daemon uses it: our
//                      thread hands the message over, Paho's sending thread
//                      writes it, its receiving thread takes the PUBACK;
//   mqtt_floor_sync    the synchronous client without callbacks, no thread
//                      of Paho's: the caller writes and waits for the PUBACK.
//   mqtt_floor_* PORT MESSAGES PERIOD_US
// Prints the process's CPU per message (all its threads; the broker is
// another process) as floor_cpu_us=.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#ifdef TW_FLOOR_SYNC
#include <MQTTClient.h>
#else
#include <MQTTAsync.h>
#endif

namespace {

// An event of the worst-case telegram as the daemon publishes it.
constexpr const char* kPayload =
    "{\"ts\":\"2026-12-17T08:15:02.117Z\",\"seq\":123456,\"slot\":3,\"facility\":\"Machine 4\",\"id\":\"0412B003\","
    "\"monitored\":true,\"condition\":5,\"name\":\"Running slow\",\"colour\":\"#FFFF00\",\"lamps\":[null,null,"
    "\"slow\",null,null],\"signal\":2,\"battery\":3,\"dbm\":-95,\"changed\":[\"ts\",\"condition\",\"name\","
    "\"colour\",\"lamps\",\"signal\",\"dbm\"]}";
constexpr const char* kTopic = "tidewarden/floor/3/event";

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sleeps until the next slot of an absolute schedule.
void pace(timespec& next, long periodUs)
{
    next.tv_nsec += periodUs * 1000;
    while (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
}

#ifdef TW_FLOOR_SYNC
// Returns the messages acknowledged; cpu the process CPU they took.
int publish_all(const std::string& uri, int messages, long periodUs, double& cpu)
{
    MQTTClient client = nullptr;
    if (MQTTClient_create(&client, uri.c_str(), "floor-sync", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTCLIENT_SUCCESS)
        return -1;
    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.keepAliveInterval = 30;
    if (MQTTClient_connect(client, &options) != MQTTCLIENT_SUCCESS) {
        MQTTClient_destroy(&client);
        return -1;
    }
    int acked = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < messages; ++i) {
        pace(next, periodUs);
        MQTTClient_message m = MQTTClient_message_initializer;
        m.payload = const_cast<char*>(kPayload);
        m.payloadlen = static_cast<int>(std::char_traits<char>::length(kPayload));
        m.qos = 1;
        MQTTClient_deliveryToken token = 0;
        if (MQTTClient_publishMessage(client, kTopic, &m, &token) == MQTTCLIENT_SUCCESS &&
            MQTTClient_waitForCompletion(client, token, 1000) == MQTTCLIENT_SUCCESS)
            ++acked;
    }
    cpu = cpu_seconds() - cpu0;
    MQTTClient_disconnect(client, 1000);
    MQTTClient_destroy(&client);
    return acked;
}
#else
std::atomic<int> ackedCount{0};
std::atomic<int> connectState{0};  // 1 connected, -1 refused

int publish_all(const std::string& uri, int messages, long periodUs, double& cpu)
{
    MQTTAsync client = nullptr;
    if (MQTTAsync_create(&client, uri.c_str(), "floor-async", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
        return -1;
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.keepAliveInterval = 30;
    options.maxInflight = 1024;
    options.onSuccess = [](void*, MQTTAsync_successData*) { connectState = 1; };
    options.onFailure = [](void*, MQTTAsync_failureData*) { connectState = -1; };
    if (MQTTAsync_connect(client, &options) != MQTTASYNC_SUCCESS) {
        MQTTAsync_destroy(&client);
        return -1;
    }
    for (int i = 0; i < 500 && connectState == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (connectState != 1) {
        MQTTAsync_destroy(&client);
        return -1;
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < messages; ++i) {
        pace(next, periodUs);
        MQTTAsync_message m = MQTTAsync_message_initializer;
        m.payload = const_cast<char*>(kPayload);
        m.payloadlen = static_cast<int>(std::char_traits<char>::length(kPayload));
        m.qos = 1;
        MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
        response.onSuccess = [](void*, MQTTAsync_successData*) { ++ackedCount; };
        (void)MQTTAsync_sendMessage(client, kTopic, &m, &response);
    }
    // The last acknowledgements, at most a few seconds after the last message.
    for (int i = 0; i < 500 && ackedCount < messages; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cpu = cpu_seconds() - cpu0;
    MQTTAsync_disconnectOptions off = MQTTAsync_disconnectOptions_initializer;
    (void)MQTTAsync_disconnect(client, &off);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MQTTAsync_destroy(&client);
    return ackedCount;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int port = argc == 4 ? std::atoi(argv[1]) : 0;
    const int messages = argc == 4 ? std::atoi(argv[2]) : 0;
    const long periodUs = argc == 4 ? std::atol(argv[3]) : -1;
    if (port <= 0 || messages <= 0 || periodUs < 0 || periodUs >= 1000000) {
        std::fprintf(stderr, "usage: %s PORT MESSAGES PERIOD_US\n", argv[0]);
        return 2;
    }
    double cpu = 0;
    const int acked = publish_all("tcp://127.0.0.1:" + std::to_string(port), messages, periodUs, cpu);
    if (acked < 0) {
        std::fprintf(stderr, "%s: no connection to the broker on port %d\n", argv[0], port);
        return 1;
    }
    std::printf("messages=%d\nacked=%d\nfloor_cpu_us=%.2f\n", messages, acked, cpu * 1e6 / messages);
    return acked == messages ? 0 : 1;
}
