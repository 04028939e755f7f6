// velora-cloud ota helpers: a local image placed in the folder an HTTP server serves, and the
// update progress read from a running simulator's status while the box works.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_cloud {

// Copies `file` into `www_dir` under its own name and returns its URL below `www_url`
// ("http://host:port"); nullopt with `error` set when the name is not plain or the copy fails.
std::optional<std::string> place_ota_file(const std::string& file, const std::string& www_dir, const std::string& www_url,
                                          std::string& error);

// Signs `file` with the Ed25519 private key (PEM) in `key_path` and writes the 64-byte detached
// signature to `signature_path`, the name the box fetches (the image URL plus ".sig").
bool sign_ota_file(const std::string& file, const std::string& key_path, const std::string& signature_path,
                   std::string& error);
// Makes an Ed25519 key pair: the private key (PEM, readable by its owner only) and the public key
// (PEM "PUBLIC KEY"), the file a box is provisioned with as /iot/conf/ota_pubkey.pem.
bool make_signing_keys(const std::string& private_path, const std::string& public_path, std::string& error);

// Runs the box's own rules for an order of `target` (and `model`) on the local `file` and prints
// the verdict on stdout: "accepted: ..." or "refused: <why>", then what the check found. True when
// the box would take it; nullopt (and a message on stderr) when `file` is no file or the target no
// update target.
std::optional<bool> check_ota_file(const std::string& file, uint8_t target, uint8_t model);
// The --help footer of `ota`: what --check checks, per target.
std::string ota_check_help();

// Every object in a status that counts blocks: a done count ("blocks_flashed", "blocks_sent",
// "blocks_done", "flashed" or "sent") beside a total ("blocks_total" or "total"), with the path
// of keys that leads to it.
struct Progress {
    std::string where;
    long done = 0;
    long total = 0;
    std::vector<std::string> names;  // the keys on the path and the object's "target" or "model" text
};
std::vector<Progress> find_progress(const nlohmann::json& status);
// Whether `p` counts the blocks of OTA target `target` (a key or the part's name names it).
bool progress_of_target(const Progress& p, uint8_t target);

// Asks the simulator of sandbox `root` for its status over its control socket; null when none runs.
nlohmann::json sim_status(const std::string& root);

// Polls the simulator at most once a second and prints a progress line on stderr when a count of
// the target's part has changed since the last one.
class ProgressReporter {
public:
    ProgressReporter(std::string sim_root, uint8_t target) : root_(std::move(sim_root)), target_(target) {}
    void poll();

private:
    std::string root_;
    uint8_t target_;
    std::vector<Progress> last_;
    long long next_ms_ = 0;
};

}  // namespace velora_cloud
