/*
 * Checks that the dev_ functions pass calls through to the registered table, and give 0 when no
 * table is set or its slot is empty. The recorder table logs into calls, which is shared and not
 * cleared between tests, so the first test must run before the second fills it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/iot_common.h"

namespace {

std::vector<std::string> calls;

// The comma operator logs first and then yields 7, a result that differs from the 0 of an unrouted
// call and the 1 of a successful registration.
int rec_init() { return calls.push_back("init"), 7; }
int rec_deinit() { return calls.push_back("deinit"), 0; }
int rec_post(const char* topic, const char* payload, int len) {
    calls.push_back(std::string("post ") + topic + " " + std::string(payload, static_cast<size_t>(len)));
    return 1;
}
int rec_gd32(const void* data, int len) {
    calls.push_back("gd32 " + std::string(static_cast<const char*>(data), static_cast<size_t>(len)));
    return len;
}

const iot_dev_t recorder = [] {
    iot_dev_t t{};
    t.init = rec_init;
    t.deinit = rec_deinit;
    t.mqtt_post = rec_post;
    t.send_to_GD32 = rec_gd32;
    return t;
}();
const iot_dev_t other{};

}  // namespace

TEST(Registry, RoutingBeforeRegistrationDoesNothing) {
    EXPECT_EQ(dev_opencpu_init(), 0);
    EXPECT_EQ(dev_mqtt_post("t", "p", 1), 0);
    EXPECT_EQ(dev_send_to_GD32("x", 1), 0);
    EXPECT_EQ(dev_get_gsensor_info(nullptr), 0);
    EXPECT_TRUE(calls.empty());
}

TEST(Registry, TheFirstTableStaysAndRoutesArgumentsAndResultsThrough) {
    ASSERT_EQ(dev_opencpu_register(&recorder), 1);
    // Refused while recorder holds the place; the 7 from the next init shows that the table was
    // not swapped.
    EXPECT_EQ(dev_opencpu_register(&other), 0);
    EXPECT_EQ(dev_opencpu_init(), 7);
    EXPECT_EQ(dev_mqtt_post("zq/ebike", "AB01", 4), 1);
    EXPECT_EQ(dev_send_to_GD32("\x02hello", 6), 6);
    EXPECT_EQ(dev_send_to_bluetooth("x", 1), 0);  // empty slot
    EXPECT_EQ(dev_mqtt_connect(nullptr), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "post zq/ebike AB01", "gd32 \x02hello"}));

    EXPECT_EQ(dev_opencpu_unregister(), 1);
    EXPECT_EQ(calls.back(), "deinit");
    EXPECT_EQ(dev_opencpu_init(), 0);
    EXPECT_EQ(dev_opencpu_register(&other), 1);  // free again after unregistering
}
