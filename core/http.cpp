// The HTTP client on libcurl's multi interface, on one thread of its own.
// That thread makes every libcurl call and waits in curl_multi_poll, which
// asks libcurl afresh each time which of its sockets to wait on: libcurl
// watches its own sockets, so no wait of ours can outlive a socket the
// library closes, or act on a later socket that got the same number.
// Requests and cancellations reach the thread through an inbox and a wake-up
// descriptor that the poll waits on beside libcurl's sockets; each outcome is
// posted to the executor of the task that sent the request. Nothing on the
// thread may block: a body sink runs on a thread of its transfer's own (see
// BodyPump), and a name lookup given up is left to end on its own thread.
#include "core/http.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "core/body_pump.h"
#include "quor_build_settings.h"

namespace quor_core::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = quor::Result<Response, Error>;
using Handler = asio::any_completion_handler<void(Outcome)>;

// What a body sink may have queued and not yet taken: beyond it the transfer
// waits for the sink (libcurl pauses it) instead of filling memory.
constexpr std::size_t sink_queue_bytes = 1u << 20;
// A pump's waiting thread is woken once this much has gathered, and for less
// at the end of the pass over the transfers that brought it: once per batch
// rather than once per chunk, and no chunk waits longer than one pass.
constexpr std::size_t sink_batch_bytes = 256u << 10;
// Queue buffers the pumps are done with, kept for the next queues while the
// client is busy.
constexpr std::size_t spare_sink_buffers = 8;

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

// Where an outcome goes: the sending task, resumed on its own executor.
struct Delivery {
    Handler handler;
    asio::executor_work_guard<asio::any_io_executor> work;
};

void deliver(Delivery d, Outcome r) {
    // The waiting task resumes on its own executor, never on the thread that delivers.
    auto ex = d.work.get_executor();
    asio::post(ex, [h = std::move(d.handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    d.work.reset();
}

class Loop;

// One transfer in flight. Made by the sending task, then touched only on
// the client's thread until its outcome is posted back.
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
    std::optional<Delivery> delivery;
    bool done = false;
    Loop* loop = nullptr;
    std::weak_ptr<Transfer> self;
    // The thread that feeds req.sink, from the first chunk of the body on;
    // the pool also holds it until its thread has ended.
    std::shared_ptr<BodyPump> pump;
    bool paused = false;  // libcurl holds a chunk until the pump has room

    ~Transfer() {
        if (headers != nullptr) curl_slist_free_all(headers);
    }
};

// The client's thread and what it owns. Other threads only hand it work
// (submit, cancel, stop); everything else runs on the thread.
class Loop : public std::enable_shared_from_this<Loop> {
public:
    explicit Loop(ClientOptions opt) : opt_(std::move(opt)) {}
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    quor::Result<void, Error> open();
    // The thread's body: returns once stop() was called.
    void run();

    // From any thread.
    void submit(std::shared_ptr<Transfer> t);
    void cancel(std::weak_ptr<Transfer> t);
    // The transfer's pump has room again, or its sink stopped the transfer.
    void attend(std::weak_ptr<Transfer> t);
    void stop();

private:
    void wake();
    void begin(std::shared_ptr<Transfer> t);
    quor::Result<void, Error> setup(Transfer& t);
    void perform();
    void finish(const std::shared_ptr<Transfer>& t, Outcome r);
    void resume(const std::shared_ptr<Transfer>& t);
    BodyPump::Offer offer_to_sink(Transfer& t, std::span<const std::byte> chunk);
    void flush_pumps();
    void reap_pumps();
    Outcome outcome_of(Transfer& t, CURLcode code);
    void end_stalled(Clock::time_point now);
    void close_when_idle(Clock::time_point now);
    int wait_ms(Clock::time_point now) const;
    void wait(int ms);
    void close_all();

    static curl_socket_t open_socket_cb(void* clientp, curlsocktype, curl_sockaddr* addr);
    static std::size_t on_body_cb(char* p, std::size_t size, std::size_t n, void* userp);
    static std::size_t on_header_cb(char* p, std::size_t size, std::size_t n, void* userp);
    static std::size_t on_read_cb(char* p, std::size_t size, std::size_t n, void* userp);

    ClientOptions opt_;
    int wake_fd_ = -1;

    // Handed over from other threads, under mu_.
    std::mutex mu_;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    std::vector<std::weak_ptr<Transfer>> cancelled_;
    std::vector<std::weak_ptr<Transfer>> attended_;
    bool stopping_ = false;

    // The thread's own.
    CURLM* multi_ = nullptr;
    std::map<Transfer*, std::shared_ptr<Transfer>> transfers_;
    std::optional<Clock::time_point> idle_since_;  // no transfer since then, connections kept
    std::vector<std::shared_ptr<BodyPump>> pumps_;  // until their threads have ended
    std::shared_ptr<SpareBuffers> spares_ = std::make_shared<SpareBuffers>(sink_queue_bytes, spare_sink_buffers);
};

Loop::~Loop() {
    close_all();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

quor::Result<void, Error> Loop::open() {
    if (!opt_.roots_pem) {
        if (!quor_build::web_roots_present) return err(ErrorKind::build, "no built-in web roots in this build");
        opt_.roots_pem = std::string(quor_build::web_roots_pem());
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    multi_ = curl_multi_init();
    if (wake_fd_ < 0 || multi_ == nullptr) return err(ErrorKind::build, "the HTTP library could not be set up");
    return {};
}

void Loop::submit(std::shared_ptr<Transfer> t) {
    {
        std::lock_guard lock(mu_);
        if (!stopping_) {
            incoming_.push_back(std::move(t));
            t.reset();
        }
    }
    if (t) {
        t->done = true;
        deliver(std::move(*t->delivery), err(ErrorKind::cancelled, "request cancelled: the HTTP client closed"));
        return;
    }
    wake();
}

void Loop::cancel(std::weak_ptr<Transfer> t) {
    {
        std::lock_guard lock(mu_);
        cancelled_.push_back(std::move(t));
    }
    wake();
}

void Loop::attend(std::weak_ptr<Transfer> t) {
    {
        std::lock_guard lock(mu_);
        attended_.push_back(std::move(t));
    }
    wake();
}

void Loop::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake();
}

void Loop::wake() {
    const std::uint64_t one = 1;
    std::ignore = ::write(wake_fd_, &one, sizeof one);  // only fails when the count is already up
}

void Loop::run() {
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> incoming;
        std::vector<std::weak_ptr<Transfer>> cancelled;
        std::vector<std::weak_ptr<Transfer>> attended;
        {
            std::lock_guard lock(mu_);
            if (stopping_) break;
            incoming.swap(incoming_);
            cancelled.swap(cancelled_);
            attended.swap(attended_);
        }
        for (auto& t : incoming) begin(std::move(t));
        // After the starts: a request cancelled as it was sent is started
        // and ended here in one turn.
        for (auto& c : cancelled) {
            if (auto t = c.lock()) finish(t, err(ErrorKind::cancelled, "request cancelled"));
        }
        for (auto& a : attended) {
            if (auto t = a.lock()) resume(t);
        }
        reap_pumps();
        perform();
        flush_pumps();
        const auto now = Clock::now();
        end_stalled(now);
        close_when_idle(now);
        wait(wait_ms(Clock::now()));
    }
    close_all();
}

void Loop::begin(std::shared_ptr<Transfer> t) {
    if (multi_ == nullptr) multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        t->done = true;
        deliver(std::move(*t->delivery), err(ErrorKind::build, "the HTTP library could not be set up"));
        return;
    }
    auto ok = setup(*t);
    if (!ok) {
        if (t->easy != nullptr) curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        t->done = true;
        deliver(std::move(*t->delivery), std::move(ok).error());
        return;
    }
    t->loop = this;
    t->self = t;
    t->last_activity = Clock::now();
    idle_since_.reset();
    transfers_.emplace(t.get(), t);
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        finish(t, err(ErrorKind::build, "the request could not be started"));
    }
}

quor::Result<void, Error> Loop::setup(Transfer& t) {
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
        // A transfer given up during its name lookup leaves the lookup to end
        // on its own thread instead of waiting for it here, where every other
        // transfer would wait too. That thread was started from this one, so
        // it blocks every signal as this one does.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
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
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Loop::on_body_cb) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Loop::on_header_cb) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Loop::open_socket_cb) == CURLE_OK;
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
        method_ok = curl_easy_setopt(e, CURLOPT_READFUNCTION, &Loop::on_read_cb) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_READDATA, &t) == CURLE_OK;
    }
    if (!method_ok) return err(ErrorKind::build, "the request method could not be set up");
    return {};
}

// Lets libcurl move every transfer as far as it can without waiting, then
// hands out the outcomes of those that ended.
void Loop::perform() {
    if (multi_ == nullptr || transfers_.empty()) return;
    int running = 0;
    curl_multi_perform(multi_, &running);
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

// Removes the transfer from the pool (which closes its connection when it
// ended early) and hands the outcome to the waiting task. A transfer with a
// body sink gets its outcome from its pump once the sink's last call has
// returned, as the sink may use the waiting task's state; a sink that
// stopped the transfer gives the outcome its own reason.
void Loop::finish(const std::shared_ptr<Transfer>& t, Outcome r) {
    if (t->done) return;
    t->done = true;
    if (t->easy != nullptr) {
        curl_multi_remove_handle(multi_, t->easy);
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
    }
    auto keep = t;
    transfers_.erase(t.get());
    if (keep->pump) {
        // Held by pointer: a callback must be copyable, a completion handler is not.
        auto d = std::make_shared<Delivery>(std::move(*keep->delivery));
        keep->pump->close([d, r = std::move(r)](std::optional<Error> refusal) mutable {
            if (refusal) r = std::move(*refusal);
            deliver(std::move(*d), std::move(r));
        });
    } else {
        deliver(std::move(*keep->delivery), std::move(r));
    }
    if (transfers_.empty()) idle_since_ = Clock::now();
}

// The pump of t has room again, or its sink stopped the transfer.
void Loop::resume(const std::shared_ptr<Transfer>& t) {
    if (t->done || !t->pump) return;
    if (t->pump->refused()) {
        finish(t, err(ErrorKind::aborted, "transfer stopped by the receiver"));  // the pump gives the reason
        return;
    }
    if (!t->paused) return;
    t->paused = false;
    // The wait for our own sink is no silence of the server's.
    t->last_activity = Clock::now();
    // libcurl hands the chunk it held to on_body_cb before this returns.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
}

// Starts the transfer's pump at its first chunk, then offers the chunk.
BodyPump::Offer Loop::offer_to_sink(Transfer& t, std::span<const std::byte> chunk) {
    if (!t.pump) {
        auto wake = [loop = weak_from_this(), self = t.self] {
            if (auto l = loop.lock()) l->attend(self);
        };
        BodyPump::Settings settings{sink_queue_bytes, sink_batch_bytes, spares_, this};
        auto started = BodyPump::start(std::move(t.req.sink), std::move(wake), std::move(settings));
        if (!started) {
            t.abort = std::move(started).error();
            return BodyPump::Offer::refused;
        }
        t.pump = std::move(*started);
        pumps_.push_back(t.pump);
    }
    return t.pump->offer(chunk);
}

// The end of a pass over the transfers (the resumed ones and libcurl's):
// each pump given chunks in it wakes its thread, if it has not yet.
void Loop::flush_pumps() {
    for (const auto& p : pumps_) p->flush();
}

// Pumps whose thread is done with its last step are joined, which is quick.
void Loop::reap_pumps() {
    std::erase_if(pumps_, [](const std::shared_ptr<BodyPump>& p) {
        if (!p->finished()) return false;
        p->join();
        return true;
    });
}

void Loop::end_stalled(Clock::time_point now) {
    std::vector<std::shared_ptr<Transfer>> stalled;
    for (const auto& [raw, t] : transfers_) {
        if (t->paused || !t->req.stall_timeout) continue;  // a paused transfer waits for its sink
        if (now >= t->last_activity + *t->req.stall_timeout) stalled.push_back(t);
    }
    for (const auto& t : stalled) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*t->req.stall_timeout).count();
        finish(t, err(ErrorKind::stalled, "no data for " + std::to_string(secs) + " s"));
    }
}

// With nothing in flight for the idle period, the pool and its kept-alive
// connections are dropped, and so are the spare queue buffers.
void Loop::close_when_idle(Clock::time_point now) {
    if (!idle_since_ || !transfers_.empty() || now < *idle_since_ + opt_.idle_close) return;
    idle_since_.reset();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = curl_multi_init();  // when it fails, the next request tries again
    spares_->drop();
}

// How long the thread may sleep before a rule of ours falls due (libcurl
// shortens it for its own time-outs).
int Loop::wait_ms(Clock::time_point now) const {
    auto until = now + std::chrono::hours(1);
    for (const auto& [raw, t] : transfers_) {
        if (t->req.stall_timeout && !t->paused) until = std::min(until, t->last_activity + *t->req.stall_timeout);
    }
    if (idle_since_) until = std::min(until, *idle_since_ + opt_.idle_close);
    if (until <= now) return 0;
    // Rounded up: waking a little early would only spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

void Loop::wait(int ms) {
    if (multi_ != nullptr) {
        curl_waitfd woken{wake_fd_, CURL_WAIT_POLLIN, 0};
        curl_multi_poll(multi_, &woken, 1, ms, nullptr);
    } else {
        pollfd p{wake_fd_, POLLIN, 0};
        ::poll(&p, 1, ms);
    }
    std::uint64_t count = 0;
    std::ignore = ::read(wake_fd_, &count, sizeof count);
}

// The client is closing: every request still in flight or not yet begun
// ends as cancelled, and the pool with its connections is dropped. The
// pumps are waited for, so no outcome is delivered after the client's end.
void Loop::close_all() {
    std::vector<std::shared_ptr<Transfer>> left;
    {
        std::lock_guard lock(mu_);
        left.swap(incoming_);
        cancelled_.clear();
    }
    for (const auto& [raw, t] : transfers_) left.push_back(t);
    for (const auto& t : left) finish(t, err(ErrorKind::cancelled, "request cancelled: the HTTP client closed"));
    idle_since_.reset();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (const auto& p : pumps_) p->join();
    pumps_.clear();
}

Outcome Loop::outcome_of(Transfer& t, CURLcode code) {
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

// libcurl's sockets are made so that no program quor-core starts inherits them.
curl_socket_t Loop::open_socket_cb(void*, curlsocktype, curl_sockaddr* addr) {
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::size_t Loop::on_header_cb(char* p, std::size_t size, std::size_t n, void* userp) {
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

std::size_t Loop::on_body_cb(char* p, std::size_t size, std::size_t n, void* userp) {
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
    const std::span<const std::byte> chunk(reinterpret_cast<const std::byte*>(p), len);
    if (t.req.sink && t.loop->opt_.bench_sink_on_client_thread) {
        if (auto stop = call_sink(t.req.sink, chunk)) {
            t.abort = std::move(stop);
            return 0;
        }
        t.resp.body_bytes += len;
        return len;
    }
    if (t.req.sink || t.pump) {
        switch (t.loop->offer_to_sink(t, chunk)) {
            case BodyPump::Offer::taken:
                t.resp.body_bytes += len;
                return len;
            case BodyPump::Offer::full:
                t.paused = true;  // libcurl keeps the chunk and offers it again on resume
                return CURL_WRITEFUNC_PAUSE;
            case BodyPump::Offer::refused:
                return 0;
        }
    }
    t.resp.body_bytes += len;
    if (len > t.req.max_body_bytes - std::min(t.req.max_body_bytes, t.resp.body.size())) {
        t.abort = err(ErrorKind::too_large,
                      "answer body larger than " + std::to_string(t.req.max_body_bytes) + " bytes");
        return 0;
    }
    t.resp.body.append(p, len);
    return len;
}

std::size_t Loop::on_read_cb(char* p, std::size_t size, std::size_t n, void* userp) {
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
    // Throws std::system_error when the thread cannot be started.
    explicit CurlClient(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {
        // The thread takes no process signal: quor-core reads its stop
        // signals from a descriptor, which works only while every thread
        // blocks them. libcurl's resolver threads inherit the mask.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            thread_ = std::thread([loop = loop_] { loop->run(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_setname_np(thread_.native_handle(), "quor-http");
    }
    ~CurlClient() override {
        loop_->stop();
        // A body sink may drop the last handle; the loop's thread waits for
        // the sink's thread as it closes, so neither may wait for the other.
        if (thread_.get_id() == std::this_thread::get_id() || BodyPump::owner_of_this_thread() == loop_.get()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    asio::awaitable<Outcome> send(Request req) override {
        auto loop = loop_;
        auto ex = co_await asio::this_coro::executor;
        auto init = [loop, ex](auto h, Request r) { start(loop, Handler(std::move(h)), ex, std::move(r)); };
        auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
            init, asio::use_awaitable, std::move(req));
        co_return out;
    }

private:
    static void start(const std::shared_ptr<Loop>& loop, Handler h, asio::any_io_executor ex, Request req) {
        auto t = std::make_shared<Transfer>();
        t->req = std::move(req);
        auto slot = asio::get_associated_cancellation_slot(h);
        t->delivery.emplace(Delivery{std::move(h), asio::make_work_guard(ex)});
        if (slot.is_connected()) {
            // Decided on the client's thread: a cancellation that meets the
            // transfer's end finds it done there and changes nothing.
            std::weak_ptr<Loop> wloop = loop;
            std::weak_ptr<Transfer> wt = t;
            slot.assign([wloop, wt](asio::cancellation_type) {
                if (auto l = wloop.lock()) l->cancel(wt);
            });
        }
        loop->submit(std::move(t));
    }

    std::shared_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace

quor::Result<std::shared_ptr<Transport>, Error> make_client(ClientOptions options) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return err(ErrorKind::build, "the HTTP library could not be set up");
    auto loop = std::make_shared<Loop>(std::move(options));
    auto opened = loop->open();
    if (!opened) return std::move(opened).error();
    try {
        return std::shared_ptr<Transport>(std::make_shared<CurlClient>(std::move(loop)));
    } catch (const std::system_error& e) {
        return err(ErrorKind::build, std::string("the HTTP client's thread could not be started: ") + e.what());
    }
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
