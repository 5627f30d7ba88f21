// The HTTP client on libcurl's multi interface. Every libcurl call runs on
// one strand of its own on the runtime's threads: the multi handle tells us which
// sockets to watch (socket callback) and when to call it back (timer
// callback); Asio waits on the sockets and the timer and reports back with
// curl_multi_socket_action. The waits on one socket are a WatchedSocket.
#include "core/http.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "core/runtime.h"
#include "core/watched_socket.h"
#include "quor_build_settings.h"

namespace quor_core::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = quor::Result<Response, Error>;
using Handler = asio::any_completion_handler<void(Outcome)>;

Error err(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The scheme of url in lower case, or empty when url has none.
std::string scheme_of(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string s(url.substr(0, colon));
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// One transfer in flight. Owned by the client's table until it finishes.
struct Transfer {
    CURL* easy = nullptr;
    Request req;
    Response resp;
    curl_slist* headers = nullptr;
    std::size_t upload_pos = 0;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    std::optional<Error> abort;     // why a callback stopped the transfer
    bool stopped_on_status = false;  // stopped at an error status, by request
    bool status_checked = false;
    Clock::time_point last_activity = Clock::now();
    std::optional<asio::steady_timer> stall_timer;
    std::optional<Handler> handler;
    std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
    bool done = false;

    ~Transfer() {
        if (headers != nullptr) curl_slist_free_all(headers);
    }
};

// A socket libcurl asked us to watch.
struct Sock {
    WatchedSocket watch;
    bool ours = false;  // opened by us (closed in the close callback)
};

class Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(ClientOptions opt) : opt_(std::move(opt)) {}

    // Ties the client to the runtime of ex: the first request does this when
    // the client was made without an executor. The client's strand runs on
    // the runtime's threads beside every task, never inside the strand of
    // the task that happened to send the first request: a task that blocks
    // its thread must not hold up every transfer.
    void bind(const asio::any_io_executor& ex) {
        std::call_once(bound_, [&] {
            strand_.emplace(rt::fresh_strand(ex));
            timer_.emplace(*strand_);
            idle_timer_.emplace(*strand_);
        });
    }

    ~Impl() {
        for (auto& [ptr, t] : transfers_) {
            curl_multi_remove_handle(multi_, t->easy);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
        }
        transfers_.clear();
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        // Whatever is left belongs to libcurl, which has closed it: the
        // watches end without closing anything.
        socks_.clear();
    }

    quor::Result<void, Error> open() {
        if (!opt_.roots_pem) {
            if (!quor_build::web_roots_present) return err(ErrorKind::build, "no built-in web roots in this build");
            opt_.roots_pem = std::string(quor_build::web_roots_pem());
        }
        return open_multi();
    }

    void start(Handler h, asio::any_io_executor ex, Request req);

private:
    quor::Result<void, Error> open_multi() {
        multi_ = curl_multi_init();
        if (multi_ == nullptr) return err(ErrorKind::build, "the HTTP library could not be set up");
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket_cb);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer_cb);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        return {};
    }

    quor::Result<void, Error> setup(Transfer& t);
    void begin(std::shared_ptr<Transfer> t);
    void finish(const std::shared_ptr<Transfer>& t, Outcome r);
    void deliver(Transfer& t, Outcome r);
    void socket_action(curl_socket_t fd, int flags);
    void check_done();
    Outcome outcome_of(Transfer& t, CURLcode code);
    std::optional<WatchedSocket> watch(curl_socket_t fd);
    void arm_stall(const std::shared_ptr<Transfer>& t);
    void start_idle();

    static int on_socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*);
    static int on_timer_cb(CURLM*, long ms, void* userp);
    static curl_socket_t open_socket_cb(void* clientp, curlsocktype, curl_sockaddr* addr);
    static int close_socket_cb(void* clientp, curl_socket_t fd);
    static std::size_t on_body_cb(char* p, std::size_t size, std::size_t n, void* userp);
    static std::size_t on_header_cb(char* p, std::size_t size, std::size_t n, void* userp);
    static std::size_t on_read_cb(char* p, std::size_t size, std::size_t n, void* userp);

    std::once_flag bound_;
    std::optional<asio::any_io_executor> strand_;  // a strand, set once before any transfer
    ClientOptions opt_;
    CURLM* multi_ = nullptr;
    std::optional<asio::steady_timer> timer_;
    std::optional<asio::steady_timer> idle_timer_;
    std::map<Transfer*, std::shared_ptr<Transfer>> transfers_;
    std::map<curl_socket_t, Sock> socks_;
};

void Impl::start(Handler h, asio::any_io_executor ex, Request req) {
    bind(ex);
    auto t = std::make_shared<Transfer>();
    t->req = std::move(req);
    t->work.emplace(asio::make_work_guard(ex));
    auto slot = asio::get_associated_cancellation_slot(h);
    t->handler.emplace(std::move(h));
    if (slot.is_connected()) {
        std::weak_ptr<Impl> wself = weak_from_this();
        std::weak_ptr<Transfer> wt = t;
        slot.assign([wself, wt](asio::cancellation_type) {
            auto self = wself.lock();
            if (!self) return;
            asio::post(*self->strand_, [self, wt] {
                auto tt = wt.lock();
                if (tt && !tt->done) self->finish(tt, err(ErrorKind::cancelled, "request cancelled"));
            });
        });
    }
    auto self = shared_from_this();
    asio::post(*strand_, [self, t]() mutable { self->begin(std::move(t)); });
}

void Impl::begin(std::shared_ptr<Transfer> t) {
    if (t->done) return;  // cancelled before it began
    idle_timer_->cancel();
    if (multi_ == nullptr && !open_multi()) {
        deliver(*t, err(ErrorKind::build, "the HTTP library could not be set up"));
        return;
    }
    auto ok = setup(*t);
    if (!ok) {
        if (t->easy != nullptr) curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        deliver(*t, std::move(ok).error());
        return;
    }
    transfers_.emplace(t.get(), t);
    if (t->req.stall_timeout) arm_stall(t);
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        finish(t, err(ErrorKind::build, "the request could not be started"));
    }
}

quor::Result<void, Error> Impl::setup(Transfer& t) {
    const auto& r = t.req;
    const auto scheme = scheme_of(r.url);
    if (scheme != "http" && scheme != "https") {
        return err(ErrorKind::refused, "refusing " + (scheme.empty() ? std::string("a URL without a scheme")
                                                                       : scheme + "://") +
                                           ": only http and https are allowed");
    }
    if (has_line_break(r.url) || has_line_break(r.method) || r.method.empty()) {
        return err(ErrorKind::build, "malformed request line");
    }
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return err(ErrorKind::build, "the HTTP library could not be set up");
    CURL* e = t.easy;
    bool has_content_type = false;
    for (const auto& [name, value] : r.headers) {
        if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
            return err(ErrorKind::build, "malformed request header");
        }
        if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
        t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    }
    // No 100-continue round trip; no form content type libcurl would add itself.
    t.headers = curl_slist_append(t.headers, "Expect:");
    if (!has_content_type) t.headers = curl_slist_append(t.headers, "Content-Type:");

    curl_blob roots{opt_.roots_pem->data(), opt_.roots_pem->size(), CURL_BLOB_COPY};
    const auto total = r.total_timeout.value_or(opt_.total_timeout);
    const bool ok =
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        // A request made over https never continues in the clear.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connect_timeout.count())) ==
            CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(std::max<std::int64_t>(
                             1, std::chrono::duration_cast<std::chrono::seconds>(opt_.idle_close).count()))) ==
            CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_USERAGENT, opt_.user_agent.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK &&
        // Job storage and model origins may still offer TLS 1.2; nothing older.
        curl_easy_setopt(e, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body_cb) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header_cb) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket_cb) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket_cb) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    if (!ok) return err(ErrorKind::build, "the request could not be set up");

    bool method_ok = true;
    const auto size = static_cast<curl_off_t>(r.body ? r.body->size() : 0);
    if (r.method == "GET" && !r.body) {
        method_ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (r.method == "HEAD" && !r.body) {
        method_ok = curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (r.method == "PUT") {
        method_ok = curl_easy_setopt(e, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size) == CURLE_OK;
    } else {
        // POST and everything else: a body of a known length (possibly 0).
        method_ok = curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size) == CURLE_OK &&
                    (r.method == "POST" || curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()) == CURLE_OK);
    }
    if (method_ok && (r.method == "PUT" || (r.method != "GET" && r.method != "HEAD"))) {
        method_ok = curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read_cb) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_READDATA, &t) == CURLE_OK;
    }
    if (!method_ok) return err(ErrorKind::build, "the request method could not be set up");
    return {};
}

void Impl::arm_stall(const std::shared_ptr<Transfer>& t) {
    if (!t->stall_timer) t->stall_timer.emplace(*strand_);
    t->stall_timer->expires_at(t->last_activity + *t->req.stall_timeout);
    std::weak_ptr<Impl> wself = weak_from_this();
    std::weak_ptr<Transfer> wt = t;
    t->stall_timer->async_wait(asio::bind_executor(*strand_, [wself, wt](boost::system::error_code ec) {
        auto self = wself.lock();
        auto tt = wt.lock();
        if (ec || !self || !tt || tt->done) return;
        if (Clock::now() < tt->last_activity + *tt->req.stall_timeout) {
            self->arm_stall(tt);
            return;
        }
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*tt->req.stall_timeout).count();
        self->finish(tt, err(ErrorKind::stalled, "no data for " + std::to_string(secs) + " s"));
    }));
}

// Removes the transfer from the pool (which closes its connection when it
// ended early) and hands the outcome to the waiting task.
void Impl::finish(const std::shared_ptr<Transfer>& t, Outcome r) {
    if (t->done) return;
    if (t->easy != nullptr) {
        curl_multi_remove_handle(multi_, t->easy);
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
    }
    if (t->stall_timer) t->stall_timer->cancel();
    auto keep = t;
    transfers_.erase(t.get());
    deliver(*keep, std::move(r));
    if (transfers_.empty()) start_idle();
}

void Impl::deliver(Transfer& t, Outcome r) {
    t.done = true;
    if (!t.handler) return;
    auto h = std::move(*t.handler);
    t.handler.reset();
    // The waiting task resumes on its own executor, never on this strand.
    auto ex = t.work->get_executor();
    asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    t.work.reset();
}

// With nothing in flight for the idle period, the pool and its kept-alive
// connections are dropped.
void Impl::start_idle() {
    idle_timer_->expires_after(opt_.idle_close);
    std::weak_ptr<Impl> wself = weak_from_this();
    idle_timer_->async_wait(asio::bind_executor(*strand_, [wself](boost::system::error_code ec) {
        auto self = wself.lock();
        if (ec || !self || !self->transfers_.empty()) return;
        self->timer_->cancel();
        curl_multi_cleanup(self->multi_);
        self->multi_ = nullptr;
        std::ignore = self->open_multi();  // a failure is reported by the next request
    }));
}

void Impl::socket_action(curl_socket_t fd, int flags) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    check_done();
}

void Impl::check_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = transfers_.find(raw);
        if (it == transfers_.end()) continue;
        auto t = it->second;
        const CURLcode code = m->data.result;
        auto r = outcome_of(*t, code);
        finish(t, std::move(r));
    }
}

Outcome Impl::outcome_of(Transfer& t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<std::uint16_t>(status > 0 && status < 1000 ? status : 0);
    if (code == CURLE_OK) return std::move(t.resp);
    if (t.stopped_on_status) {
        t.resp.body.clear();
        return std::move(t.resp);
    }
    if (t.abort) return *t.abort;
    const std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf.data()) : curl_easy_strerror(code);
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The request's own scheme was checked before it started: this is a redirect.
            if (scheme_of(t.req.url) == "https")
                return err(ErrorKind::refused, "redirect refused: a request made over https goes on over https only (" +
                                                   detail + ")");
            return err(ErrorKind::refused, "refused: only http and https are allowed (" + detail + ")");
        case CURLE_SEND_FAIL_REWIND:
            // A 307 or 308 answer asks for the body again, possibly at another host.
            return err(ErrorKind::refused, "redirect refused: the request body is not sent a second time");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return err(ErrorKind::connect, "connection failed: " + detail);
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &connected);
            if (connected == 0) return err(ErrorKind::connect, "connection failed: " + detail);
            return err(ErrorKind::timeout, "timed out: " + detail);
        }
        default:
            return err(ErrorKind::transfer, "transfer failed: " + detail);
    }
}

// A watch of fd whose reports become socket actions; none when the reactor
// refuses fd.
std::optional<WatchedSocket> Impl::watch(curl_socket_t fd) {
    std::weak_ptr<Impl> wself = weak_from_this();
    auto report = [wself, fd](int ready) {
        auto self = wself.lock();
        if (!self) return;
        int flags = 0;
        if (ready & WatchedSocket::readable) flags |= CURL_CSELECT_IN;
        if (ready & WatchedSocket::writable) flags |= CURL_CSELECT_OUT;
        if (ready & WatchedSocket::failed) flags |= CURL_CSELECT_ERR;
        self->socket_action(fd, flags);
    };
    auto w = WatchedSocket::start(*strand_, fd, std::move(report));
    if (!w) return std::nullopt;
    return std::move(*w);
}

int Impl::on_socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it == self->socks_.end()) return 0;
        if (!it->second.ours) {
            // A socket libcurl opened itself (its resolver's wake-up pair):
            // the watch ends, and libcurl closes the socket.
            self->socks_.erase(it);
        } else {
            it->second.watch.want(0);
        }
        return 0;
    }
    if (it == self->socks_.end()) {
        auto w = self->watch(fd);
        if (!w) return -1;
        it = self->socks_.emplace(fd, Sock{std::move(*w), false}).first;
    }
    int events = 0;
    if (what & CURL_POLL_IN) events |= WatchedSocket::readable;
    if (what & CURL_POLL_OUT) events |= WatchedSocket::writable;
    it->second.watch.want(events);  // arming calls nothing of libcurl
    return 0;
}

int Impl::on_timer_cb(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer_->cancel();
    if (ms < 0) return 0;
    std::weak_ptr<Impl> wself = self->weak_from_this();
    self->timer_->expires_after(std::chrono::milliseconds(ms));
    self->timer_->async_wait(asio::bind_executor(*self->strand_, [wself](boost::system::error_code ec) {
        auto me = wself.lock();
        if (ec || !me) return;
        me->socket_action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
}

curl_socket_t Impl::open_socket_cb(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(clientp);
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto w = self->watch(fd);
    if (!w) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    self->socks_.insert_or_assign(fd, Sock{std::move(*w), true});
    return fd;
}

int Impl::close_socket_cb(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    self->socks_.erase(fd);  // ends the watch first; pending waits end as aborted
    return ::close(fd);
}

std::size_t Impl::on_header_cb(char* p, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    std::string_view line(p, len);
    t.last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        t.resp.headers.clear();  // a new answer (after a redirect or an interim one)
        return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (t.resp.headers.size() < 256) t.resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
}

std::size_t Impl::on_body_cb(char* p, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    t.last_activity = Clock::now();
    if (!t.status_checked) {
        t.status_checked = true;
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (!t.req.read_error_body && (status < 200 || status > 299)) {
            t.stopped_on_status = true;
            return 0;
        }
    }
    t.resp.body_bytes += len;
    const std::span<const std::byte> chunk(reinterpret_cast<const std::byte*>(p), len);
    if (t.req.sink) {
        if (!t.req.sink(chunk)) {
            t.abort = err(ErrorKind::aborted, "transfer stopped by the receiver");
            return 0;
        }
        return len;
    }
    if (len > t.req.max_body_bytes - std::min(t.req.max_body_bytes, t.resp.body.size())) {
        t.abort = err(ErrorKind::too_large,
                      "answer body larger than " + std::to_string(t.req.max_body_bytes) + " bytes");
        return 0;
    }
    t.resp.body.append(p, len);
    return len;
}

std::size_t Impl::on_read_cb(char* p, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    if (!t.req.body) return 0;
    const auto& body = *t.req.body;
    const std::size_t len = std::min(size * n, body.size() - t.upload_pos);
    std::memcpy(p, body.data() + t.upload_pos, len);
    t.upload_pos += len;
    t.last_activity = Clock::now();
    return len;
}

class CurlClient final : public Transport {
public:
    explicit CurlClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    void bind(const asio::any_io_executor& ex) { impl_->bind(ex); }

    asio::awaitable<Outcome> send(Request req) override {
        auto impl = impl_;
        auto ex = co_await asio::this_coro::executor;
        auto init = [impl, ex](auto h, Request r) { impl->start(Handler(std::move(h)), ex, std::move(r)); };
        auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
            init, asio::use_awaitable, std::move(req));
        co_return out;
    }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace

quor::Result<std::shared_ptr<Transport>, Error> make_client(ClientOptions options) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return err(ErrorKind::build, "the HTTP library could not be set up");
    auto impl = std::make_shared<Impl>(std::move(options));
    auto opened = impl->open();
    if (!opened) return std::move(opened).error();
    return std::shared_ptr<Transport>(std::make_shared<CurlClient>(std::move(impl)));
}

quor::Result<std::shared_ptr<Transport>, Error> make_client(asio::any_io_executor executor, ClientOptions options) {
    auto made = make_client(std::move(options));
    if (made) static_cast<CurlClient&>(**made).bind(executor);
    return made;
}

std::string status_text(std::uint16_t status) {
    static const std::map<std::uint16_t, const char*> phrases = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    const auto it = phrases.find(status);
    return std::to_string(status) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

Error status_error(std::uint16_t status) { return err(ErrorKind::status, "HTTP status " + status_text(status)); }

std::string escape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
}

}  // namespace quor_core::http
