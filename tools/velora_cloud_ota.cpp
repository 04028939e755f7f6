/*
 * Prepares firmware images for an update and follows the update while it runs. Signing and key
 * making go through OpenSSL, placing a file yields the URL it is served under, and the local check
 * prints the verdict of the update rules. For progress, ProgressReporter asks the simulator's
 * socket for a JSON status, has it searched for objects that count blocks, keeps those of its own
 * target and prints the ones that changed. The reporter's last counts and next poll time are the
 * only state kept between calls. Failures come back as an error text, an empty optional or a null
 * JSON value.
 */
#include "velora_cloud_ota.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "update/http_get.h"
#include "update/image_signature.h"
#include "update/update_check.h"

namespace velora_cloud {

namespace fs = std::filesystem;

namespace {

// In order of preference: number_of takes the first key that holds an integer, so an object with
// both "blocks_flashed" and "blocks_sent" reports the flashed count.
constexpr const char* kDoneKeys[] = {"blocks_flashed", "blocks_sent", "blocks_done", "flashed", "sent"};
constexpr const char* kTotalKeys[] = {"blocks_total", "total"};
constexpr long long kPollEveryMs = 1000;

// The name becomes both a file name in the served folder and the end of a URL. Without slashes it
// cannot leave the folder, without a leading dot it cannot be "..", and the characters left need
// no URL escaping.
bool plain_name(const std::string& name) {
    return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// A key whose value is not an integer is passed over and the next one tried, so a text under
// "total" does not hide a number under another name.
std::optional<long> number_of(const nlohmann::json& o, const char* const* keys, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (auto it = o.find(keys[i]); it != o.end() && it->is_number_integer()) return it->get<long>();
    return std::nullopt;
}

// The names a status calls each OTA target's part by.
struct TargetNames {
    uint8_t target;
    std::vector<std::string_view> names;
};
// Write these names in lower case: progress_of_target lowers only the status's side before it
// compares, and it compares whole names.
const TargetNames kTargetNames[] = {
    {1, {"motor", "rm18", "rm72"}},
    {3, {"display", "hx52", "hx61", "hx65"}},
    {7, {"ble", "dfu"}},
    {8, {"gd32"}},
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Walks depth first, with `names` as a stack of the object keys on the current path. Array indexes
// go into `where` only. For {"parts":[{"ble":{"sent":3,"total":10}}]} it adds one entry: where
// "parts[0].ble", names "parts" and "ble", 3 of 10.
void walk(const nlohmann::json& j, const std::string& where, std::vector<std::string>& names, std::vector<Progress>& out) {
    if (j.is_object()) {
        const auto done = number_of(j, kDoneKeys, std::size(kDoneKeys));
        const auto total = number_of(j, kTotalKeys, std::size(kTotalKeys));
        if (done && total) {
            // Takes a copy of `names`, so the target and model texts added below belong to this
            // entry and do not leak into its children or siblings.
            Progress p{where.empty() ? "status" : where, *done, *total, names};
            for (const char* key : {"target", "model"})
                if (auto it = j.find(key); it != j.end() && it->is_string()) p.names.push_back(it->get<std::string>());
            out.push_back(std::move(p));
        }
        // An object that counted blocks is still searched, so a sum and the parts nested in it
        // each get an entry.
        for (const auto& [k, v] : j.items()) {
            names.push_back(k);
            walk(v, where.empty() ? k : where + "." + k, names, out);
            names.pop_back();
        }
    } else if (j.is_array()) {
        for (size_t i = 0; i < j.size(); ++i) walk(j[i], where + "[" + std::to_string(i) + "]", names, out);
    }
}

// The steady clock keeps the poll interval right when the wall clock is set.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// unique_ptr calls its deleter only for a non-null pointer, which matters here because fclose does
// not accept null.
struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
};

// A new file only its owner reads (or `mode`), replacing nothing by surprise: an existing file is refused.
std::unique_ptr<FILE, FileClose> create_new(const std::string& path, mode_t mode) {
    // O_EXCL makes the existence test and the creation one step, so no other process can slip a
    // file in between. The umask may still take bits away from `mode`.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return std::unique_ptr<FILE, FileClose>(fd >= 0 ? fdopen(fd, "w") : nullptr);
}

}  // namespace

bool sign_ota_file(const std::string& file, const std::string& key_path, const std::string& signature_path,
                   std::string& error) {
    std::unique_ptr<FILE, FileClose> key_file(fopen(key_path.c_str(), "r"));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(key_file ? PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr)
                                                     : nullptr);
    // The type is checked as well as the parse, since a PEM file may hold another kind of key,
    // such as RSA, that would load without complaint.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        error = key_path + " holds no Ed25519 private key (make one with velora-cloud keygen)";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets failbit and leaves eofbit clear, so a missing file ends here. An empty
    // file passes and is signed as zero bytes.
    if (!in && !in.eof()) {
        error = "cannot read " + file;
        return false;
    }
    ImageSignature sig{};
    // Goes in as the room in `sig` and comes back as the bytes written; any other length than the
    // full signature counts as a failure below.
    size_t sig_len = sig.size();
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so the digest argument must be null, and it signs in one call
    // over the whole message. That is why the file is read into memory first.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 1 ||
        sig_len != sig.size()) {
        error = "cannot sign " + file;
        return false;
    }
    std::ofstream out(signature_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
    // The stream buffers, so a full disk may show only at the flush. A signature file that could
    // not be opened is reported here too.
    if (!out.flush()) {
        error = "cannot write " + signature_path;
        return false;
    }
    return true;
}

bool make_signing_keys(const std::string& private_path, const std::string& public_path, std::string& error) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        error = "cannot make an Ed25519 key";
        return false;
    }
    // Takes ownership of the generated key, so each return below frees it.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    // The private file comes first, and the public one is tried only when that worked. The error
    // text relies on this order to name the path that failed.
    auto priv = create_new(private_path, 0600);
    auto pub = priv ? create_new(public_path, 0644) : nullptr;
    if (!priv || !pub) {
        error = "cannot create " + (priv ? public_path : private_path) + " (it must not exist yet)";
        // Removes the empty private file just created. Left behind, it would make the next attempt
        // fail because the path exists.
        if (priv) remove(private_path.c_str());
        return false;
    }
    // No cipher and no passphrase are given, so the private key is stored unencrypted and the 0600
    // mode is what guards it.
    if (PEM_write_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_PUBKEY(pub.get(), key.get()) != 1) {
        error = "cannot write the key files";
        return false;
    }
    return true;
}

std::optional<std::string> place_ota_file(const std::string& file, const std::string& www_dir, const std::string& www_url,
                                          std::string& error) {
    if (www_dir.empty() || www_url.empty()) {
        error = "--file needs the served folder and its URL (--www DIR --www-url URL, or VELORA_WWW_DIR and VELORA_WWW_URL)";
        return std::nullopt;
    }
    // Drops the directories: "out/fw.hex" becomes "fw.hex". A path ending in a slash gives an
    // empty name, which plain_name refuses.
    const std::string name = fs::path(file).filename().string();
    if (!plain_name(name)) {
        error = "the file name '" + name + "' is not plain (letters, digits, '.', '_', '-')";
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        error = "no file " + file;
        return std::nullopt;
    }
    // The box's downloader takes nothing shorter as an image; say so now rather than after its attempts.
    if (const auto size = fs::file_size(file, ec); !ec && size < static_cast<uintmax_t>(kHttpMinContentLength)) {
        error = file + " has " + std::to_string(size) + " bytes: the box downloads no image under " +
                std::to_string(kHttpMinContentLength) + " bytes";
        return std::nullopt;
    }
    const fs::path dest = fs::path(www_dir) / name;
    // The file may already be the one in the served folder, and copying a file onto itself is an
    // error, so the copy is skipped then. Whatever this comparison left in `ec` is cleared so that
    // only the copy's own result is judged.
    if (!fs::equivalent(file, dest, ec)) {
        ec.clear();
        fs::copy_file(file, dest, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error = "cannot copy " + file + " to " + dest.string() + ": " + ec.message();
            return std::nullopt;
        }
    }
    std::string base = www_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + name;
}

// A refusal is a result (false), while an empty optional means that no check ran. Callers have to
// keep the two apart.
std::optional<bool> check_ota_file(const std::string& file, uint8_t target, uint8_t model) {
    const std::optional<UpdateSubject> subject = update_subject(target, model);
    if (!subject) {
        fprintf(stderr, "velora-cloud: target %u is no update target\n", target);
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        fprintf(stderr, "velora-cloud: no file %s\n", file.c_str());
        return std::nullopt;
    }
    const UpdateFileCheck c = check_update_file(*subject, file);
    if (c.accepted)
        printf("accepted: %s as the %s image\n", file.c_str(), subject->part);
    else
        printf("refused: %s\n", c.reason.c_str());
    for (const auto& [what, text] : c.facts) printf("  %s: %s\n", what.c_str(), text.c_str());
    // Stdout is fully buffered when it is a pipe or a file; flushing hands the verdict over at
    // once.
    fflush(stdout);
    return c.accepted;
}

std::string ota_check_help() {
    std::string text =
        "--check FILE runs, without a broker, what the box runs on a download: the size bounds (at least " +
        std::to_string(kHttpMinContentLength) +
        " bytes), then\n"
        "  motor, display, gd32: the part's HEX loader (records, window, end record, CRC):\n";
    struct Order {
        uint8_t target;
        uint8_t model;
        const char* how;
    };
    // One row per image layout, with a model byte that selects it. Sizes and windows are asked
    // from the update code below, so the help follows the loader's own limits.
    constexpr Order kOrders[] = {
        {1, 0, "motor --model rm18 (0, any byte but 1)"}, {1, 1, "motor --model rm72 (1)"},
        {3, 0, "display --model hx65 (0, any byte but 1, 3)"}, {3, 1, "display --model hx61 (1)"},
        {3, 3, "display --model hx52 (3)"}, {8, 0, "gd32"}};
    for (const Order& o : kOrders) {
        const std::optional<UpdateSubject> s = update_subject(o.target, o.model);
        if (!s) continue;
        const HexImageLayout& l = hex_image_layout(s->hex);
        char line[200];
        // The label column is 44 wide and the longest label, the one for hx65, has 43 characters.
        // A longer line would be cut at 199 characters, not overrun the buffer.
        snprintf(line, sizeof line, "    %-44s %-5s window 0x%08X-0x%08X%s, at most %zu bytes%s\n", o.how, l.name,
                 l.window_first, l.window_last, l.word_addresses ? " (word addresses)" : "", l.read_limit,
                 s->kind == UpdateSubjectKind::NOT_FLASHED ? " (not flashed: the box answers 0)" : "");
        text += line;
    }
    text += "  ble: the DFU package (zip, manifest, init packets, image sizes)\n"
            "  box: the library check (ELF shared object of this build's machine exporting its entry point)\n"
            "Exit 0: the box would take it; 2: it would refuse it (the reason is printed); 64: no such file or target.\n"
            "Stopped with Ctrl-C, ota says how to wait for the answer again: ota --follow ID --device IMEI.";
    return text;
}

// Entries come parent before child. Counts at the top level have no path and are named "status".
std::vector<Progress> find_progress(const nlohmann::json& status) {
    std::vector<Progress> out;
    std::vector<std::string> names;
    walk(status, "", names, out);
    return out;
}

// A match anywhere on the path is enough, so an object under "HX61" belongs to target 3 however
// deep it lies. A target without a row in the table matches nothing.
bool progress_of_target(const Progress& p, uint8_t target) {
    for (const TargetNames& t : kTargetNames) {
        if (t.target != target) continue;
        for (const std::string& name : p.names)
            if (std::find(t.names.begin(), t.names.end(), lower(name)) != t.names.end()) return true;
    }
    return false;
}

nlohmann::json sim_status(const std::string& root) {
    const std::string path = root + "/sim/ctl.sock";
    sockaddr_un addr{};
    // The path needs room for its final zero byte too. With the 108 bytes Linux gives sun_path,
    // 107 characters is the longest that fits.
    if (path.size() >= sizeof addr.sun_path) return nullptr;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    timeval tv{1, 0};
    // Bounds each recv to a second, so a simulator that accepts the connection but stays silent
    // cannot hang the caller.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && send(fd, "status\n", 7, MSG_NOSIGNAL) == 7) {
        char buf[4096];
        ssize_t n;
        // A stream socket may deliver the answer in pieces; reading goes on until the newline, the
        // end of the stream, an error or the timeout.
        while (answer.find('\n') == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!answer.starts_with("ok ")) return nullptr;
    // Parses without exceptions: text that is not JSON, such as an answer cut short, comes back as
    // a discarded value, which callers must test for besides null.
    return nlohmann::json::parse(answer.substr(3), nullptr, false);
}

void ProgressReporter::poll() {
    if (root_.empty() || now_ms() < next_ms_) return;
    // Set before asking, so a simulator that does not answer is also left alone for a second.
    next_ms_ = now_ms() + kPollEveryMs;
    const nlohmann::json status = sim_status(root_);
    // Keeps last_ as it was, so counts that are unchanged after a missed answer are not printed
    // again.
    if (status.is_null() || status.is_discarded()) return;
    std::vector<Progress> now = find_progress(status);
    std::erase_if(now, [this](const Progress& p) { return !progress_of_target(p, target_); });
    for (const Progress& p : now) {
        // The path identifies a count between polls. After 10 / 200, another 10 / 200 stays silent
        // and 20 / 200 is printed, as is a path not in the last status.
        const auto was = std::find_if(last_.begin(), last_.end(), [&](const Progress& l) { return l.where == p.where; });
        if (was != last_.end() && was->done == p.done && was->total == p.total) continue;
        fprintf(stderr, "velora-cloud: progress %s: %ld / %ld blocks\n", p.where.c_str(), p.done, p.total);
    }
    last_ = std::move(now);
}

}  // namespace velora_cloud
