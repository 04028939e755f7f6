/*
 * Agrees an AES key with the wheel-hub lock over the bike bus, then sends lock and unlock commands
 * encrypted with it. Both requests go through exchange(), while catch_hub_lock_answer() hands the
 * lock's frames to the waiting request. aes_key_init() has to succeed before
 * ctrl_wheel_hub_lock(), which passes no key and relies on the one last given to AES_Init(). The
 * token flag plays no part in either.
 */
#include "ble/bt_security.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "bikebus/usart_lock_handle.h"
#include "support/nuvix_common.h"

namespace {

constexpr NodeAddress kHubLock = NodeAddress::HUB_LOCK;
constexpr NodeAddress kBox = NodeAddress::BOX;

struct Security {
    std::atomic<int> mBt_token_auth_success{0};
};
Security security;

using Answer = std::array<uint8_t, kRequestAnswerSize>;

// The answer of one exchange when it carries `id`; its data as received.
std::optional<std::span<const uint8_t>> exchange(std::span<const uint8_t> frame, MsgId id, Answer& answer) {
    // The span returned below points into answer, so the caller's buffer has to outlive it.
    const int n = request_lock_com(id, frame.data(), static_cast<int>(frame.size()), kHubLockAnswerS, answer.data());
    // The cast keeps the comparison signed; a negative n would otherwise become a huge size_t and
    // pass.
    if (n < static_cast<int>(kFrameOverhead)) return std::nullopt;
    const auto view = parse_bus_frame(std::span<const uint8_t>(answer.data(), static_cast<size_t>(n)));
    if (!view || view->id != id) return std::nullopt;
    return view->data;
}

}  // namespace

AesKey hub_lock_aes_key(uint32_t agreed) {
    AesKey key{};
    put_le32(key.data(), agreed);
    return key;
}

AesBlock hub_lock_command_plain(uint32_t word) {
    AesBlock block{};
    put_le32(block.data(), word);
    return block;
}

uint32_t hub_lock_word(const HubLockSettings& s, int state) { return state != 0 ? s.lock_word : s.unlock_word; }

std::optional<uint32_t> hub_lock_public_value(std::span<const uint8_t> data) {
    // Bytes beyond the fourth are ignored: 01 02 00 00 FF reads as 0x201.
    if (data.size() < kHubLockPublicSize) return std::nullopt;
    return get_le32(data, 0);
}

uint16_t hub_lock_private_exponent() {
    uint16_t x = 0;
    for (;;) {
        const ssize_t n = getrandom(&x, sizeof x, 0);
        if (n == static_cast<ssize_t>(sizeof x)) return x;
        if (n < 0 && errno != EINTR) {
            // Without the kernel's source the exponent still must not be guessable from the clock.
            mlog(LOG_ERROR, "%d/%s getrandom failed: %s\n", __LINE__, __func__, strerror(errno));
            std::random_device rd;
            return static_cast<uint16_t>(rd());
        }
    }
}

int catch_hub_lock_answer(const Msg& m) {
    if (m.src == kHubLock && m.dst == kBox)
        request_com_catch(m.id, m.raw.data(), static_cast<int>(m.raw.size()));
    return 0;
}

int aes_key_init() {
    const HubLockSettings s = get_hub_lock_settings();
    // Drawn once for all attempts, so an answer to an earlier send still fits the exponent used
    // below.
    const uint32_t x = hub_lock_private_exponent();
    const uint32_t b = my_power(s.generator, x, s.modulus);
    mlog(LOG_DEBUG, "Bob's public key (B): 0x%x\n", b);

    std::array<uint8_t, kHubLockPublicSize> pub{};
    put_le32(pub.data(), b);
    std::array<uint8_t, kHubLockKeyFrame> frame{};
    build_bus_frame(kHubLock, kBox, kIdHubLockRequest, pub, frame);

    for (int attempt = 0; attempt < kHubLockAttempts; ++attempt) {
        Answer answer{};
        const auto data = exchange(frame, kIdHubLockKey, answer);
        const auto a = data ? hub_lock_public_value(*data) : std::nullopt;
        if (!a) {
            mlog(LOG_DEBUG, "not response \r");
            continue;
        }
        mlog(LOG_DEBUG, "public key (A): 0x%x\n", *a);
        // Both ends reach the same number. With generator 5, modulus 23 and x = 6 the box sends 8;
        // if the lock answers 19, the agreed value is 19^6 mod 23 = 2.
        const AesKey key = hub_lock_aes_key(my_power(*a, x, s.modulus));
        AES_Init(key.data());
        return 1;
    }
    return 0;
}

int ctrl_wheel_hub_lock(int state) {
    const AesBlock plain = hub_lock_command_plain(hub_lock_word(get_hub_lock_settings(), state));
    std::array<uint8_t, 2 * kAesBlock> sealed{};
    int sealed_len = 0;
    AES_Encrypt(plain.data(), static_cast<int>(plain.size()), sealed.data(), &sealed_len);
    std::array<uint8_t, kHubLockCommandFrame> frame{};
    // Just the first cipher block is sent: the frame array has room for 16 data bytes and no more.
    build_bus_frame(kHubLock, kBox, kIdHubLockCommand, std::span<const uint8_t>(sealed.data(), kAesBlock), frame);

    for (int attempt = 0; attempt < kHubLockAttempts; ++attempt) {
        Answer answer{};
        const auto data = exchange(frame, kIdHubLockCommand, answer);
        // The empty check has to precede the index. Any other first byte is retried like silence,
        // with the same frame.
        if (data && !data->empty() && (*data)[0] == kHubLockObeyed) return 1;
        mlog(LOG_DEBUG, "not response \r");
    }
    return 0;
}

void bt_token_ctl(int v) { security.mBt_token_auth_success.store(v); }
int get_bt_token_ctl() { return security.mBt_token_auth_success.load(); }
