// The sandbox a host service runs in: the box's files as the simulated world provides them.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct LayoutOptions {
    std::string root;
    std::string broker_host = "127.0.0.1";
    int broker_port = 0;
    std::string user = "velora";
    std::string pass = "velora";
    std::string lib;  // image copied to iot/lib/libVelora.so when set
    int ping = 300;   // MQTT keep-alive seconds
    // Time servers ("host" or "host:port"); a sandbox never asks the internet's, so without any given
    // every entry names loopback.
    std::vector<std::string> ntp;
    std::vector<std::string> settings;  // further "Key=Value" lines of the settings section
};

// The provisioned settings file: every broker key (working, test and official) names the local broker.
std::string provisioned_settings(const LayoutOptions& options);

// Creates the folders and files under options.root (made absolute). Files the service owns once it
// runs (the NOR image, resolv.conf) are created only when missing. Prints why and returns false on failure.
bool lay_out(const LayoutOptions& options);

}  // namespace sim
