// BLE security over the bike bus: the key agreement with the wheel-hub lock that sets the AES key,
// the encrypted lock command, and the token flag the host sets. The frame and key rules both sides
// follow are pure functions here, so the simulated hub lock speaks with the same code.
//
// Message ids (see MsgId::HUB_LOCK_KEY): the box sends both requests with 0xF60F to HUB_LOCK;
// the key agreement (4 data bytes) is answered with 0xF60E, the lock command (16 data bytes)
// with 0xF60F. The bike bus delivers every such frame from HUB_LOCK to the pending exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bikebus/usart_lock_handle_answers.h"
#include "ble/Aes.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "serial/bus_frame.h"
#include "serial/message_ids.h"

inline constexpr MsgId kIdHubLockRequest = MsgId::HUB_LOCK_COMMAND;  // both requests
inline constexpr MsgId kIdHubLockKey = MsgId::HUB_LOCK_KEY;          // key-agreement answer
inline constexpr MsgId kIdHubLockCommand = MsgId::HUB_LOCK_COMMAND;  // lock-command answer
inline constexpr size_t kHubLockPublicSize = 4;
inline constexpr size_t kHubLockKeyFrame = kFrameOverhead + kHubLockPublicSize;  // 14
inline constexpr size_t kHubLockCommandFrame = kFrameOverhead + kAesBlock;       // 26
inline constexpr int kHubLockAttempts = 10;
inline constexpr int kHubLockAnswerS = 2;
inline constexpr uint8_t kHubLockObeyed = 1;

// The AES key of an agreed value: K low byte first, then 12 zero bytes.
AesKey hub_lock_aes_key(uint32_t agreed);
// The plaintext block of a lock command: the word low byte first, then 12 zero bytes.
AesBlock hub_lock_command_plain(uint32_t word);
// The command word for a requested state (non-zero: lock).
uint32_t hub_lock_word(const HubLockSettings& s, int state);
// The public value of an answer: data bytes 0-3 when the frame has at least four, else nullopt
// (an empty answer does not count and the exchange is repeated).
std::optional<uint32_t> hub_lock_public_value(std::span<const uint8_t> data);

// A 16-bit private exponent from the system's random source.
uint16_t hub_lock_private_exponent();

// For the bike-bus handler table: a frame from HUB_LOCK to the box with one of the two answer
// ids goes to the pending exchange, data or not. 0.
int catch_hub_lock_answer(const Msg& m);

// 1 when a key was agreed and set (AES_Init), 0 after ten unanswered exchanges (key unchanged).
VELORA_EXPORT int aes_key_init();
// 1 when the hub lock confirmed the command, 0 after ten attempts without.
VELORA_EXPORT int ctrl_wheel_hub_lock(int state);
// Stores v in the token flag; nothing inside the system reads it.
VELORA_EXPORT void bt_token_ctl(int v);
int get_bt_token_ctl();
