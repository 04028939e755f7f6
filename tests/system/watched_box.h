// The start most system tests share: a whole box on a fresh sandbox (broker, simulator, launcher)
// with `velora-cloud watch` on its broker, the service started and online.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bike_world.h"
#include "ble_world.h"
#include "box_commands.h"
#include "sandbox.h"
#include "world.h"

namespace velora_test {

struct WatchedBox {
    using Env = std::vector<std::pair<std::string, std::string>>;

    explicit WatchedBox(double time_scale, const std::string& watch_file = "/events.out")
        : world(box, time_scale), watch(world.broker(), box.path(watch_file)) {}

    // The simulator answers and the watcher is subscribed.
    ::testing::AssertionResult ready() {
        if (!world.sim().ready()) return ::testing::AssertionFailure() << "the simulator did not start";
        if (!watch.ready()) return ::testing::AssertionFailure() << "the watcher did not subscribe: " << watch.process().output();
        return ::testing::AssertionSuccess();
    }

    // The started service has connected and asked for its subscriptions, so an event posted from
    // then on is not lost.
    ::testing::AssertionResult online() {
        if (world.launcher().wait_for(" : adv topic:", std::chrono::seconds(30))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the service did not come online: " << world.launcher().output().substr(0, 4000);
    }
    ::testing::AssertionResult start_online(Env env = {}) {
        world.start_service(std::move(env));
        return online();
    }

    // Starts the service and waits until it answers an echo command over the broker; `imei` is
    // the box's from then on.
    ::testing::AssertionResult start_answering(Env env = {}) {
        world.start_service(std::move(env));
        if (!eventually([&] { return !(imei = box_imei(box)).empty(); }, std::chrono::seconds(30)))
            return ::testing::AssertionFailure() << "the box wrote no IMEI: " << world.launcher().output().substr(0, 4000);
        if (!eventually([&] { return body_of(cloud_cmd(world.broker(), imei, {"echo", "5A"}, 2)) == "5A"; },
                        std::chrono::seconds(40)))
            return ::testing::AssertionFailure() << "the box does not answer commands: "
                                                 << world.launcher().output().substr(0, 4000);
        return ::testing::AssertionSuccess();
    }

    Sandbox box;
    BikeBox world;
    EventWatch watch;
    std::string imei;
};

}  // namespace velora_test
