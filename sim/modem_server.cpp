/*
 * Serves the simulated modem to local clients over a Unix stream socket, one text line per
 * message. Each readable connection feeds its line splitter. Whole lines are decoded and go
 * through answer, which either changes the connection's own record or calls a table handler on the
 * shared model, and the reply is queued and flushed. In the other direction the model's two
 * callbacks and the GNSS source push indications to the connections that asked for that kind.
 * Connections are known by number, and any send can end in drop, so a map iterator or client
 * reference must not be used after one.
 */
#include "modem_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "modem_model.h"
#include "support/byte_codec.h"

namespace sim {
namespace {

namespace link = nx::link;
using Fields = std::vector<std::string>;

// Bounds one recv, not one request: on_ready keeps reading, and the line splitter joins the pieces
// of a longer line.
constexpr size_t kReadChunk = 4096;
constexpr int kFamilyIpv4 = 2;

// A field that is absent and one that to_number refuses both give nullopt, so handlers need a
// single check for either.
std::optional<int> number(const Fields& f, size_t i) {
    if (i >= f.size()) return std::nullopt;
    std::optional<long long> v = link::to_number(f[i]);
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
}

// Gives five fields in either case, the last four empty while unregistered, so positions stay
// fixed for the reader. The answer to a serving request and the serving indication are both built
// here and so have the same layout.
Fields serving_fields(const ModemModel& m) {
    if (!m.registered()) return {std::to_string(m.registration_state()), "", "", "", ""};
    const ModemCell& c = m.cell();
    return {std::to_string(m.registration_state()), std::to_string(c.mcc), std::to_string(c.mnc),
            std::to_string(c.mnc_digits), c.description};
}

// ---- requests ----------------------------------------------------------------------------------

using Handler = link::Message (*)(ModemModel&, int client, uint32_t id, const Fields& f);

link::Message rq_dms_serial(ModemModel& m, int, uint32_t id, const Fields&) {
    return link::answer_ok(id, {m.identity().imei, m.identity().meid, m.identity().esn});
}

link::Message rq_uim_read(ModemModel& m, int, uint32_t id, const Fields& f) {
    if (f.size() < 2) return link::answer_error(id, "path and file wanted");
    std::optional<std::vector<uint8_t>> content = m.read_sim_file(f[0], f[1]);
    if (!content) return link::answer_error(id, "no such file");
    return link::answer_ok(id, {hex_encode(*content)});
}

link::Message rq_nas_serving(ModemModel& m, int, uint32_t id, const Fields&) {
    return link::answer_ok(id, serving_fields(m));
}

// The first field tells whether a cell follows: "0" stands alone, "1" is followed by PLMN, cell
// and area. With the model's default cell (460, 1, two digits) the PLMN bytes are 64 F0 10, and
// the two numbers go out in decimal as 10597059 and 23071.
link::Message rq_nas_cell(ModemModel& m, int, uint32_t id, const Fields&) {
    if (!m.registered()) return link::answer_ok(id, {"0"});
    const ModemCell& c = m.cell();
    return link::answer_ok(id, {"1", hex_encode(encode_plmn(c.mcc, c.mnc, c.mnc_digits)), std::to_string(c.cell_id),
                                std::to_string(c.tac)});
}

link::Message rq_nas_signal(ModemModel& m, int, uint32_t id, const Fields&) {
    return link::answer_ok(id, {std::to_string(m.rsrp())});
}

// An unreadable index and an index without a profile both end as an empty p, and so in the same
// error.
link::Message rq_wds_query(ModemModel& m, int, uint32_t id, const Fields& f) {
    std::optional<int> index = number(f, 0);
    std::optional<ModemProfile> p = index ? m.profile(*index) : std::nullopt;
    if (!p) return link::answer_error(id, "no such profile");
    return link::answer_ok(id, {std::to_string(p->pdp_context), p->pdp_type, p->apn, p->user, p->password});
}

link::Message rq_wds_create(ModemModel& m, int, uint32_t id, const Fields& f) {
    std::optional<int> index = number(f, 0), pdp = number(f, 1);
    if (!index || !pdp || !m.create_profile(*index, *pdp)) return link::answer_error(id, "cannot create");
    return link::answer_ok(id);
}

link::Message rq_wds_delete(ModemModel& m, int, uint32_t id, const Fields& f) {
    std::optional<int> index = number(f, 0);
    if (!index || !m.delete_profile(*index)) return link::answer_error(id, "no such profile");
    return link::answer_ok(id);
}

// The APN is required, though it may be an empty field. User and password count only as a pair:
// with fewer than four fields the model gets nullopt for the account.
link::Message rq_wds_modify(ModemModel& m, int, uint32_t id, const Fields& f) {
    std::optional<int> index = number(f, 0);
    if (!index || f.size() < 2) return link::answer_error(id, "profile and APN wanted");
    std::optional<std::pair<std::string, std::string>> account;
    if (f.size() >= 4) account.emplace(f[2], f[3]);
    if (!m.modify_profile(*index, f[1], account))
        return link::answer_error(id, "no such profile, or APN or account not printable ASCII");
    return link::answer_ok(id);
}

// An ok here means only that the model accepted the start. Whether the call connects comes later
// through on_call_event, which finds this connection by the client number passed as owner. A
// missing APN is handed on as an empty string, and a refusal's text becomes the error text.
link::Message rq_dsi_start(ModemModel& m, int client, uint32_t id, const Fields& f) {
    std::optional<int> profile = number(f, 0);
    if (!profile) return link::answer_error(id, "profile wanted");
    std::string refused = m.start_call(client, *profile, f.size() > 1 ? f[1] : "");
    return refused.empty() ? link::answer_ok(id) : link::answer_error(id, refused);
}

// The result of stop_call is not passed on: the answer is ok for any readable profile number,
// whether or not a call was running.
link::Message rq_dsi_stop(ModemModel& m, int client, uint32_t id, const Fields& f) {
    std::optional<int> profile = number(f, 0);
    if (!profile) return link::answer_error(id, "profile wanted");
    m.stop_call(client, *profile);
    return link::answer_ok(id);
}

// Looks at the profile alone, not at who started the call, so a connection other than the owner
// gets the same answer.
link::Message rq_dsi_device(ModemModel& m, int, uint32_t id, const Fields& f) {
    std::optional<int> profile = number(f, 0);
    if (!profile || !m.call_connected(*profile)) return link::answer_error(id, "not connected");
    return link::answer_ok(id, {m.call_info().device});
}

// An address set that is missing or not a number counts as set 0, the only one there is.
link::Message rq_dsi_addr(ModemModel& m, int, uint32_t id, const Fields& f) {
    std::optional<int> profile = number(f, 0);
    int set = number(f, 1).value_or(0);
    if (!profile || !m.call_connected(*profile)) return link::answer_error(id, "not connected");
    if (set != 0) return link::answer_error(id, "no such address set");  // the calls are IPv4 only
    const ModemModel::CallInfo& c = m.call_info();
    return link::answer_ok(id, {std::to_string(kFamilyIpv4), c.address, c.gateway, c.dns1, c.dns2});
}

struct Request {
    std::string_view name;
    Handler handler;
};

// Holds only what needs the model and a powered modem. Subscriptions and location start and stop
// change the connection's record, so answer deals with them before it searches here.
constexpr std::array kRequests = {
    Request{link::req::kDmsSerial, rq_dms_serial},   Request{link::req::kUimRead, rq_uim_read},
    Request{link::req::kNasServing, rq_nas_serving}, Request{link::req::kNasCell, rq_nas_cell},
    Request{link::req::kNasSignal, rq_nas_signal},   Request{link::req::kWdsQuery, rq_wds_query},
    Request{link::req::kWdsCreate, rq_wds_create},   Request{link::req::kWdsDelete, rq_wds_delete},
    Request{link::req::kWdsModify, rq_wds_modify},   Request{link::req::kDsiStart, rq_dsi_start},
    Request{link::req::kDsiStop, rq_dsi_stop},       Request{link::req::kDsiDevice, rq_dsi_device},
    Request{link::req::kDsiAddr, rq_dsi_addr},
};

// Compares each pair of names during compilation. The search in answer stops at the first match,
// so a second entry with the same name would never be reached.
consteval bool requests_unique() {
    for (size_t i = 0; i < kRequests.size(); ++i)
        for (size_t j = i + 1; j < kRequests.size(); ++j)
            if (kRequests[i].name == kRequests[j].name) return false;
    return true;
}
static_assert(requests_unique(), "two modem requests share a name");

}  // namespace

ModemServer::ModemServer(EventLoop& loop, ModemModel& modem)
    : loop_(loop), modem_(modem), gnss_(loop, [this](const Epoch& sentences) {
          // The numbers are collected first because send may drop a client that has gone, which
          // erases it from clients_ and would break a loop over the map. A number that has
          // vanished meanwhile is ignored by send.
          std::vector<int> ids;
          for (const auto& [id, c] : clients_)
              if (c.navigating && c.indications.contains(link::ind::kLocNmea)) ids.push_back(id);
          for (int id : ids)
              for (const std::string& s : sentences) send(id, link::indication(link::ind::kLocNmea, {s}));
      }) {
    // The model has one slot for each callback, so a second server on the same model would take
    // over the first one's events.
    modem_.on_serving_changed = [this] { serving_changed(); };
    // A call event goes only to the connection that owns the call, and only if it subscribed to
    // this kind. Otherwise it is discarded, not kept for a later subscription.
    modem_.on_call_event = [this](int owner, int profile, std::string_view event) {
        auto it = clients_.find(owner);
        if (it == clients_.end() || !it->second.indications.contains(link::ind::kDsiEvent)) return;
        send(owner, link::indication(link::ind::kDsiEvent, {std::to_string(profile), std::string(event)}));
    };
}

// The callbacks capture this, so they are cleared before anything else: the model is only
// referenced here and can live on. Descriptors leave the loop while the clients still hold them.
// The socket file is removed only if listen succeeded.
ModemServer::~ModemServer() {
    modem_.on_serving_changed = nullptr;
    modem_.on_call_event = nullptr;
    for (auto& [id, client] : clients_) loop_.unwatch(client.fd.get());
    if (listener_) {
        loop_.unwatch(listener_.get());
        unlink(path_.c_str());
    }
}

bool ModemServer::listen(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing NUL: with Linux's 108-byte sun_path, 107 bytes fit and
    // 108 are refused.
    if (path.size() >= sizeof addr.sun_path) {
        printf("sim: modem socket path too long (%zu bytes): %s\n", path.size(), path.c_str());
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    {
        // Only a live listener accepts this connection. Without the test, the unlink below would
        // take the path away from a running simulator, which new clients could then no longer
        // reach.
        UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            printf("sim: another simulator already answers on %s\n", path.c_str());
            return false;
        }
    }
    // Needed because bind fails with EADDRINUSE if the file exists, even when nobody listens on
    // it.
    unlink(path.c_str());  // a stale socket of a simulator that was killed
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) {
        printf("sim: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    path_ = path;
    listener_ = std::move(fd);
    return loop_.watch(listener_.get(), EPOLLIN, [this](uint32_t) { on_accept(); });
}

// Takes all waiting connections in one go and stops at the first failure, normally EAGAIN. This
// relies on the listener being non-blocking, or the last accept4 would hold up the whole event
// loop.
void ModemServer::on_accept() {
    for (;;) {
        int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // The first client after the powered-off box's own have gone is the box started again: it
        // has been switched on.
        if (!modem_.powered() && clients_.empty()) {
            printf("sim: modem: powered on again by the box\n");
            modem_.power_on();
        }
        // Numbers only count up, so a late event or a call owner that names a dropped connection
        // cannot hit a newer one, as it could with reused descriptors.
        const int id = next_id_++;
        clients_[id].fd.reset(fd);
        loop_.watch(fd, EPOLLIN, [this, id](uint32_t events) { on_ready(id, events); });
    }
}

// Reads until the socket has no more, then answers the complete lines in order. Hang-up and error
// events take the reading path too, so recv reports the end and requests sent just before closing
// are still handled.
void ModemServer::on_ready(int id, uint32_t events) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    if (events & EPOLLOUT) flush(id);
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    std::array<char, kReadChunk> buf{};
    bool closed = false;
    for (;;) {
        ssize_t n = recv(it->second.fd.get(), buf.data(), buf.size(), 0);
        if (n > 0) {
            it->second.lines.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
            continue;
        }
        // Zero is the peer's orderly close. EAGAIN, EWOULDBLOCK and EINTR only end this round of
        // reading, while other errors count as closed.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
    }
    while (std::optional<std::string> line = it->second.lines.next()) {
        std::optional<link::Message> m = link::decode(*line);
        // A line that does not decode has no id to answer to, so it is logged and skipped, and the
        // connection stays open.
        if (!m || m->kind != link::Kind::request) {
            printf("sim: modem: unreadable request [%s]\n", line->c_str());
            continue;
        }
        send(id, answer(id, *m));
        // The send above may have found the peer gone and dropped it. The iterator would then
        // point at an erased entry, so neither the loop nor the code after it may go on.
        if (!clients_.contains(id)) return;
    }
    if (closed) drop(id);
}

// The order of the checks matters. Requests are counted even when refused, and subscribing works
// while the modem is off, so a client can register early. Everything after the power check gets
// "modem off" instead. The client number must be that of a live connection, because
// clients_[client] would otherwise create an empty entry.
link::Message ModemServer::answer(int client, const link::Message& request) {
    modem_.count_request(request.name);
    if (request.name == link::req::kIndicate) {
        if (request.fields.empty()) return link::answer_error(request.id, "kind wanted");
        clients_[client].indications.insert(request.fields.front());
        return link::answer_ok(request.id);
    }
    if (!modem_.powered()) return link::answer_error(request.id, "modem off");
    if (request.name == link::req::kLocStart || request.name == link::req::kLocStop) {
        // Start and stop share this branch. Sentences flow only to a connection that has both
        // started its session and subscribed to the NMEA kind, in either order.
        clients_[client].navigating = request.name == link::req::kLocStart;
        return link::answer_ok(request.id);
    }
    for (const Request& r : kRequests)
        if (r.name == request.name) return r.handler(modem_, client, request.id, request.fields);
    return link::answer_error(request.id, "unknown request");
}

size_t ModemServer::navigating() const {
    size_t n = 0;
    for (const auto& [id, c] : clients_) n += c.navigating;
    return n;
}

// The loop must forget the descriptor before erase destroys its owner. The model is told last,
// when the number is already out of the map. Calling this again for the same number does nothing.
void ModemServer::drop(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    loop_.unwatch(it->second.fd.get());
    clients_.erase(it);
    modem_.client_gone(id);
}

// Appends to the outbox before trying to write, so messages keep their order when earlier ones are
// still waiting.
void ModemServer::send(int id, const link::Message& message) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    it->second.outbox += link::encode(message);
    flush(id);
}

// Writes until the outbox is empty or the socket is full. If 10000 bytes wait and the kernel takes
// 6000, the other 4000 stay, and EPOLLOUT is requested so that on_ready comes back here.
void ModemServer::flush(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& c = it->second;
    while (!c.outbox.empty()) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the
        // process by default.
        ssize_t n = ::send(c.fd.get(), c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.outbox.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        drop(id);  // the box has gone
        return;
    }
    bool pending = !c.outbox.empty();
    // The loop is changed only when the need changes. EPOLLOUT goes off again once the outbox is
    // empty, since an idle socket is nearly always writable and would keep waking the loop.
    if (pending != c.want_write) {
        c.want_write = pending;
        loop_.change(c.fd.get(), EPOLLIN | (pending ? EPOLLOUT : 0u));
    }
}

// Picks the receivers before sending, since a failed send erases its client from the map being
// walked.
void ModemServer::broadcast(std::string_view kind, const link::Message& message) {
    std::vector<int> ids;
    for (const auto& [id, c] : clients_)
        if (c.indications.contains(kind)) ids.push_back(id);
    for (int id : ids) send(id, message);
}

void ModemServer::serving_changed() {
    broadcast(link::ind::kNasServing, link::indication(link::ind::kNasServing, serving_fields(modem_)));
}

}  // namespace sim
