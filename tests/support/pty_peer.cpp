/*
 * Plays one end of a serial line: a reader thread polls the terminal, feeds each byte to a
 * splitter, and logs every message the splitter completes. Waiters are then woken and the
 * responder, if set, is called on that same thread. One mutex guards the log and the responder,
 * another keeps whole writes apart, and an eventfd stops the reader. DeviceLine reads such a log
 * through a cursor, and the splitter factories at the end return closures that hold their own
 * partly received message.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "serial/bus_frame.h"
#include "support/byte_codec.h"

namespace velora_test {

namespace {
constexpr size_t kHeaderBytes = 7;  // start, dst, src, id(2), len(2)
}  // namespace

PtyPeer::PtyPeer(const std::string& link_path, Splitter splitter) : link_(link_path), splitter_(std::move(splitter)) {
    std::optional<sim::RawPty> pty = sim::open_raw_pty();
    if (!pty) throw std::runtime_error(std::string("cannot open a raw pty: ") + strerror(errno));
    pty_ = std::move(*pty);
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) throw std::runtime_error("eventfd failed");
    std::string error;
    if (!sim::link_device(pty_.link_target, link_, error))
        throw std::runtime_error("cannot link " + link_ + " to " + pty_.link_target + ": " + error);
    // The thread starts last because it uses the descriptors and the splitter at once. A
    // constructor that throws earlier leaves no running thread behind, which matters as the
    // destructor does not run then.
    resume();
}

PtyPeer::PtyPeer(DeviceEnd device, Splitter splitter) : splitter_(std::move(splitter)) {
    // The device node takes the place of the master descriptor, so sending and reading work alike
    // for both ends. link_ stays empty, which tells the destructor that there is no link to
    // remove.
    pty_.master.reset(::open(device.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!pty_.master) throw std::runtime_error("cannot open " + device.path + ": " + strerror(errno));
    pty_.slave_path = device.path;
    termios tio{};
    if (tcgetattr(pty_.master.get(), &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(pty_.master.get(), TCSANOW, &tio);
    }
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) throw std::runtime_error("eventfd failed");
    resume();
}

PtyPeer::~PtyPeer() {
    // The reader must be joined before the members it uses go away; destroying a joinable
    // std::thread would also end the program.
    pause();
    if (!link_.empty()) sim::unlink_device(pty_.link_target, link_);
}

bool PtyPeer::linked() const {
    if (link_.empty()) return false;
    std::error_code ec;
    // If the link cannot be read, the error code form returns an empty path, which does not match
    // the target.
    return pty_.master && std::filesystem::read_symlink(link_, ec) == std::filesystem::path(pty_.link_target);
}

void PtyPeer::set_responder(Responder responder) {
    std::lock_guard guard(mutex_);
    responder_ = std::move(responder);
}

bool PtyPeer::send(std::span<const uint8_t> bytes) {
    // A separate mutex from the log's: a send from the responder and one from a test do not mix
    // their bytes, and a write that waits for room does not hold up log() or deliver().
    std::lock_guard guard(write_mutex_);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(pty_.master.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {  // a device end is non-blocking: wait for room
            pollfd p{pty_.master.get(), POLLOUT, 0};
            if (poll(&p, 1, 1000) > 0) continue;
        }
        // Also reached when no room came within a second, as n is still -1. Bytes written before
        // that are not taken back.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PtyPeer::send(std::string_view text) {
    return send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

PtyPeer::Log PtyPeer::log() const {
    std::lock_guard guard(mutex_);
    return log_;
}

void PtyPeer::clear() {
    std::lock_guard guard(mutex_);
    log_.clear();
}

bool PtyPeer::wait_for(const std::function<bool(const Log&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return done(log_); });
}

// Not to be called from a responder: that runs on the reader thread, which cannot join itself.
void PtyPeer::pause() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // The eventfd stays readable until it is read, so the stop is not lost when the reader is busy
    // and not yet back in poll().
    if (write(wake_.get(), &one, sizeof one) != sizeof one) throw std::runtime_error("cannot wake the reader");
    thread_.join();
}

void PtyPeer::resume() {
    if (thread_.joinable()) return;
    uint64_t count = 0;
    // The first read sets the counter back to zero and the next fails, as the descriptor is
    // non-blocking. A count left over would make the new thread return at once.
    while (read(wake_.get(), &count, sizeof count) > 0) {}  // a stop already served
    thread_ = std::thread([this] { serve(); });
}

void PtyPeer::serve() {
    std::array<pollfd, 2> fds{pollfd{pty_.master.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    std::array<uint8_t, 1024> buf{};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is looked at before the data, so unread bytes stay in the pty for the next
        // resume(). A message already begun is kept too, since splitter_ outlives the thread.
        if (fds[1].revents) return;
        // POLLIN comes before the hang-up test, so that data still buffered when the far end
        // closes is read first.
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(pty_.master.get(), buf.data(), buf.size());
            for (ssize_t i = 0; i < n; ++i)
                if (std::optional<Bytes> message = splitter_(buf[static_cast<size_t>(i)])) deliver(std::move(*message));
        } else if (fds[0].revents) {
            // poll() ignores a negative descriptor; left in place, a hung-up one would be reported
            // again at once and the loop would spin.
            fds[0].fd = -1;  // hung up or failed: nothing more will come, wait for the stop alone
        }
    }
}

void PtyPeer::deliver(Bytes message) {
    Responder responder;
    {
        std::lock_guard guard(mutex_);
        log_.push_back(message);
        // The responder is copied and later called without the lock, so it may use log(), send()
        // or set_responder(). A rule set meanwhile applies from the next message.
        responder = responder_;
    }
    arrived_.notify_all();
    if (responder) responder(*this, message);
}

PtyPeer::Splitter valid_bus_frames() {
    // The closure owns its assembler, so each call of this factory gives a splitter with its own
    // half-built frame.
    return [assembler = BusFrameAssembler{}](uint8_t byte) mutable -> std::optional<PtyPeer::Bytes> {
        const auto frame = assembler.push(byte);
        if (frame.empty() || check_bus_frame(frame) != FrameCheck::OK) return std::nullopt;
        return PtyPeer::Bytes(frame.begin(), frame.end());
    };
}

DeviceLine::DeviceLine(const std::string& path, PtyPeer::Splitter splitter) {
    try {
        peer_.emplace(PtyPeer::DeviceEnd{path}, std::move(splitter));
    } catch (const std::runtime_error&) {
        peer_.reset();
    }
}

std::optional<DeviceLine::Bytes> DeviceLine::next(std::chrono::milliseconds timeout,
                                                 const std::function<bool(const Bytes&)>& want) {
    if (!peer_) return std::nullopt;
    std::optional<Bytes> found;
    peer_->wait_for(
        [&](const PtyPeer::Log& log) {
            // seen_ moves on inside the predicate, so each wake-up looks only at new entries. With
            // seen_ at 2 and a match at index 3, entry 2 is passed over and seen_ ends at 4.
            for (; seen_ < log.size(); ++seen_) {
                if (!want(log[seen_])) continue;
                found = log[seen_++];
                return true;
            }
            return false;
        },
        timeout);
    return found;
}

DeviceLine::Bytes DeviceLine::take(std::chrono::milliseconds window, size_t want) {
    Bytes out;
    if (!peer_) return out;
    peer_->wait_for(
        [&](const PtyPeer::Log& log) {
            // Messages are taken whole, so the result can exceed `want`: two of 6 bytes answer a
            // request for 10 with 12. When the window ends first, out holds what came until then.
            for (; seen_ < log.size(); ++seen_) out.insert(out.end(), log[seen_].begin(), log[seen_].end());
            return out.size() >= want;
        },
        window);
    return out;
}

void DeviceLine::drain() {
    if (!peer_) return;
    peer_->clear();
    // The cursor is an index into the log just emptied; left at 5, it would hide the next five
    // messages.
    seen_ = 0;
}

PtyPeer::Splitter declared_bus_frames(bool keep_other_bytes) {
    return [pending = PtyPeer::Bytes{}, keep_other_bytes](uint8_t byte) mutable -> std::optional<PtyPeer::Bytes> {
        if (pending.empty() && byte != kFrameStart) {
            if (keep_other_bytes) return PtyPeer::Bytes{byte};
            return std::nullopt;
        }
        pending.push_back(byte);
        if (pending.size() < kHeaderBytes) return std::nullopt;
        // The length is little-endian in bytes 5 and 6: 10 01 in hex means 272 bytes, to which the
        // fixed overhead is added. A frame cut short takes the bytes after it as its own until
        // that total is reached.
        const size_t total = get_le16(pending, 5) + kFrameOverhead;  // after start, dst, src and id
        if (pending.size() < total) return std::nullopt;
        // Hands the frame out and leaves an empty buffer, so the next byte is again tested as a
        // start byte.
        return std::exchange(pending, {});
    };
}

PtyPeer::Splitter text_lines() {
    return [pending = PtyPeer::Bytes{}](uint8_t byte) mutable -> std::optional<PtyPeer::Bytes> {
        pending.push_back(byte);
        if (byte != '\n') return std::nullopt;
        return std::exchange(pending, {});
    };
}

}  // namespace velora_test
