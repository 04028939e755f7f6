// Signed libraries of the box itself: when a public key is provisioned, a new library is taken only
// with a detached Ed25519 signature of its bytes, fetched from the image URL plus a suffix. No key
// file, no check: unsigned updates keep working on boxes never provisioned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr const char* kOtaPublicKeyFile = "/iot/conf/ota_pubkey.pem";
inline constexpr const char* kSignatureSuffix = ".sig";
inline constexpr size_t kSignatureBytes = 64;     // an Ed25519 signature
inline constexpr size_t kSignatureFileMax = 256;  // the largest signature file fetched
inline constexpr size_t kPublicKeyFileMax = 1024;

using ImageSignature = std::array<uint8_t, kSignatureBytes>;

// The signature in a signature file: the 64 bytes themselves, or their 128 hexadecimal digits with
// an optional line end. Anything else (cut, longer, other text): nullopt. Pure.
std::optional<ImageSignature> parse_signature(std::span<const uint8_t> file);

// Whether a public key file is provisioned (a file at kOtaPublicKeyFile, whatever its content: a
// key that cannot be read must refuse every image, never let unsigned ones through).
bool image_key_provisioned();

// Whether `signature` is a valid Ed25519 signature of the file at `image_box_path` under the
// public key (PEM "PUBLIC KEY") in `key_pem`. 1 / 0, the reason logged.
int verify_image_signature(const char* image_box_path, const ImageSignature& signature,
                           std::span<const uint8_t> key_pem);
// The same with the provisioned key and the signature file at `signature_box_path`.
int verify_image_with_key_file(const char* image_box_path, const char* signature_box_path);
