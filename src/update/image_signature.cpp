/*
 * Decides whether a library image carries a valid detached Ed25519 signature under the box's
 * public key. The file-based entry reads the key and the signature whole into memory, reduces the
 * signature to its 64 raw bytes and passes both to the verifier, which maps the image and lets
 * OpenSSL judge all of it in one call. Any step that fails ends in 0, so 1 means that the whole
 * chain held. Nothing is kept between calls: the key file is read again each time.
 */
#include "update/image_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/system_actions.h"
#include "support/byte_codec.h"
#include "support/nuvix_common.h"
#include "support/unique_fd.h"
#include "update/zirko_opencpu.h"

namespace {

// The whole small file at a box path, at most `max` bytes; nullopt when missing or larger.
std::optional<std::string> read_small(const char* box_path, size_t max) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test below
    // then refuses it. fstat asks the open descriptor, so type and size belong to the very file
    // that is read.
    UniqueFd fd{::open(platform::target_path(box_path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    // A read may return less than asked for, hence the loop. End of file before the size noted
    // above gives nullopt rather than a string padded with zeros. An empty file skips the loop and
    // comes back as an empty string, which the callers' own length tests refuse.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The image's bytes mapped read-only: Ed25519 signs the whole message, and a library is too large
// to copy onto the heap of a box.
class MappedImage {
public:
    // Any failure leaves data_ null, which is what the caller tests. An empty file is refused here
    // because mmap takes no zero length.
    explicit MappedImage(const char* box_path) {
        UniqueFd fd{::open(platform::target_path(box_path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        struct stat st {};
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
            static_cast<uint64_t>(st.st_size) > kLibraryImageMax)
            return;
        // The mapping stays valid after the descriptor is closed, so the descriptor need not be
        // kept.
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<const uint8_t*>(p);
        size_ = static_cast<size_t>(st.st_size);
    }
    ~MappedImage() {
        if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    }
    // A copy would unmap the same pages a second time.
    MappedImage(const MappedImage&) = delete;
    MappedImage& operator=(const MappedImage&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

// The length alone picks the form: 64 bytes are taken as raw, whatever they contain.
std::optional<ImageSignature> parse_signature(std::span<const uint8_t> file) {
    ImageSignature sig{};
    if (file.size() == kSignatureBytes) {
        std::copy(file.begin(), file.end(), sig.begin());
        return sig;
    }
    // Hex text: exactly 128 digits, then at most one line end.
    size_t n = file.size();
    // Line feed first, then carriage return: 128 digits with "\r\n" go from 130 to 129 to 128. Two
    // line feeds stop at 129 and are refused.
    if (n > 0 && file[n - 1] == '\n') --n;
    if (n > 0 && file[n - 1] == '\r') --n;
    if (n != 2 * kSignatureBytes) return std::nullopt;
    if (!hex_decode_into({reinterpret_cast<const char*>(file.data()), n}, sig)) return std::nullopt;
    return sig;
}

bool image_key_provisioned() { return check_file_exist(kOtaPublicKeyFile) == 1; }

int verify_image_signature(const char* image_box_path, const ImageSignature& signature,
                           std::span<const uint8_t> key_pem) {
    if (!image_box_path || key_pem.empty() || key_pem.size() > kPublicKeyFileMax) return 0;
    // The BIO reads key_pem in place without copying it, so those bytes must outlive it. The size
    // test above also keeps the cast to int in range.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        mlog(LOG_ERROR, "%d/%s %s holds no Ed25519 public key\r\n", __LINE__, __func__, kOtaPublicKeyFile);
        return 0;
    }
    const MappedImage image(image_box_path);
    if (!image.data()) {
        mlog(LOG_ERROR, "%d/%s %s cannot be read\r\n", __LINE__, __func__, image_box_path);
        return 0;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so the digest argument must be null and the message goes in as
    // one piece. EVP_DigestVerify can also return a negative value on an error, hence the
    // comparison with 1.
    const bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), image.data(), image.size()) == 1;
    if (!valid) mlog(LOG_ERROR, "%d/%s %s: signature not valid\r\n", __LINE__, __func__, image_box_path);
    return valid ? 1 : 0;
}

int verify_image_with_key_file(const char* image_box_path, const char* signature_box_path) {
    const auto key = read_small(kOtaPublicKeyFile, kPublicKeyFileMax);
    const auto sig_file = signature_box_path ? read_small(signature_box_path, kSignatureFileMax) : std::nullopt;
    if (!key) {
        mlog(LOG_ERROR, "%d/%s %s cannot be read\r\n", __LINE__, __func__, kOtaPublicKeyFile);
        return 0;
    }
    // A missing path, an unreadable file and a malformed signature all end in the same nullopt and
    // the same log line.
    const auto sig = sig_file ? parse_signature({reinterpret_cast<const uint8_t*>(sig_file->data()), sig_file->size()})
                              : std::nullopt;
    if (!sig) {
        mlog(LOG_ERROR, "%d/%s no signature in %s\r\n", __LINE__, __func__, signature_box_path ? signature_box_path : "?");
        return 0;
    }
    return verify_image_signature(image_box_path, *sig, {reinterpret_cast<const uint8_t*>(key->data()), key->size()});
}
