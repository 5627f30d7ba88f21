// Sign-in on the agent object against a scripted account server (in process)
// and a manual clock: the device-code poll, the token cache and refresh, the
// sign-in state's conditional writes and the registration failure mapping.
#include "core/signin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/agent.h"
#include "core/zelvo.h"
#include "proto/keys.h"
#include "await_now.h"
#include "fake_tpm_key.h"
#include "held_sync.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace quor_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;
using nlohmann::json;

// Posting to the current executor puts this coroutine behind work already queued there, so other
// tasks get a turn without a timer and without moving the manual clock.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Waits (at most a minute) until pred holds; false when it did not.
template <typename P>
asio::awaitable<bool> eventually(P pred) {
    // Real time, not the manual clock: the manual clock moves only when something sleeps on it or
    // a test advances it, so a stuck condition would otherwise wait for ever.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) co_return false;
        co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
    co_return true;
}

// The account server's token and device-authorization endpoints, scripted.
class FakeAccount final : public http::Transport {
public:
    // Guards the request log and the choice of an answer, since runs with several workers may send
    // at the same time. Tests that read the log directly do so after their run has returned.
    std::mutex mu;
    std::vector<Request> sent;
    std::deque<quor::Result<Response, http::Error>> token_answers;  // empty: 400 authorization_pending
    std::chrono::milliseconds token_delay{0};                       // real time, to overlap callers
    std::uint64_t expires_in = 600, interval = 0;
    // Registration endpoints.
    json device_list = json{{"data", json::array()}};
    // Enrollment accepts a nonce of exactly 32 bytes; a test sets another length to provoke the
    // refusal.
    std::size_t nonce_bytes = 32;
    std::string challenge_id = "8f14e45f-ceea-467f-a8f5-7b2e1c9d3a10";
    std::atomic<bool> hold_challenges{false};  // challenge requests wait until this is cleared
    std::atomic<bool> hold_tokens{false};      // so do token requests
    std::deque<quor::Result<Response, http::Error>> register_answers;  // empty: success for the submitted key

    // Logs the request, picks its answer by the end of the URL under the lock, then waits if a
    // delay or hold is set. A URL that matches no known endpoint falls through to the token
    // answers, which lets a test script the reply to /v1/me with the same queue.
    asio::awaitable<quor::Result<Response, http::Error>> send(Request req) override {
        std::optional<quor::Result<Response, http::Error>> answer;
        {
            std::lock_guard l(mu);
            sent.push_back(req);
            if (req.url.ends_with("/oauth2/device_authorization")) {
                // The code is numbered by the count of requests so far, this one included. Two
                // sign-ins started one after the other on a new fake therefore get dc1 and dc2,
                // and a test can tell from a token request which sign-in sent it.
                const json body{{"device_code", "dc" + std::to_string(sent.size())}, {"user_code", "ABCD-1234"},
                                {"verification_uri", "https://v"}, {"verification_uri_complete", "https://v?c"},
                                {"expires_in", expires_in}, {"interval", interval}};
                answer.emplace(Response{200, {}, body.dump(), 0});
            } else if (req.url.ends_with("/v1/devices") && req.method == "GET") {
                answer.emplace(Response{200, {}, device_list.dump(), 0});
            } else if (req.url.ends_with("/v1/devices/enrollment-challenges")) {
                const json body{{"challenge_id", challenge_id},
                                {"nonce", zelvo::b64(std::string(nonce_bytes, 'n'))},
                                {"expires_at", "2099-01-01T00:00:00Z"},
                                {"tpm_activation", nullptr}};
                answer.emplace(Response{200, {}, body.dump(), 0});
            } else if (req.url.ends_with("/v1/devices")) {
                // The listing above has already taken GET requests for this address, so what
                // arrives here is a registration. Scripted answers go first, in order; once they
                // run out, each registration succeeds.
                if (!register_answers.empty()) {
                    answer.emplace(std::move(register_answers.front()));
                    register_answers.pop_front();
                } else {
                    // The id of the key the request carries.
                    const auto sent_body = json::parse(req.body.value_or("{}"));
                    // The agent compares the returned key id with its own and refuses a different
                    // one, so a successful answer must be worked out from the submitted key. A key
                    // that cannot be decoded or parsed gives an empty id.
                    auto der = quor_proto::keys::b64_decode(sent_body.value("public_key", ""));
                    auto pub = der ? quor_proto::keys::parse_spki(*der) : quor_proto::keys::parse_spki({});
                    const json body{{"device_id", "d-new"},
                                    {"device_key_id", pub ? quor_proto::keys::device_key_id(*pub) : ""},
                                    {"trust_ceiling", "standard"}, {"tier", "cpu"}};
                    answer.emplace(Response{201, {}, body.dump(), 0});
                }
            } else if (!token_answers.empty()) {
                answer.emplace(std::move(token_answers.front()));
                token_answers.pop_front();
            } else {
                // With nothing scripted the account server says the user has not yet approved,
                // which keeps a device-code poll going but makes a refresh fail.
                answer.emplace(Response{400, {}, R"({"error":"authorization_pending"})", 0});
            }
        }
        // The waits come after the lock's scope has closed. Waiting with the mutex held would
        // block every other sender, and the tests that overlap callers or read the log meanwhile
        // could not work.
        if (token_delay.count() > 0) co_await rt::sleep_for(token_delay);
        // A held request ends when the test lets it go or when its caller gives
        // up on it (the cancelled wait throws).
        if (req.url.ends_with("/enrollment-challenges")) {
            while (hold_challenges.load()) co_await rt::sleep_for(std::chrono::milliseconds(1));
        }
        if (req.url.ends_with("/oauth2/token")) {
            while (hold_tokens.load()) co_await rt::sleep_for(std::chrono::milliseconds(1));
        }
        co_return std::move(*answer);
    }
    // A held request is counted too, because it is logged before it waits. Tests rely on this to
    // learn that a run has reached its challenge.
    std::size_t challenges() {
        std::lock_guard l(mu);
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const Request& r) {
            return r.url.ends_with("/enrollment-challenges");
        }));
    }
    std::vector<std::string> paths() {
        std::lock_guard l(mu);
        std::vector<std::string> out;
        for (const auto& r : sent) out.push_back(r.method + " " + r.url.substr(r.url.find("/", 8)));
        return out;
    }
    std::vector<std::string> token_bodies() {
        std::lock_guard l(mu);
        std::vector<std::string> out;
        for (const auto& r : sent) {
            if (r.url.ends_with("/oauth2/token")) out.push_back(r.body.value_or(""));
        }
        return out;
    }
};

// Lifetimes are in seconds. With refresh set to false the answer carries no refresh token, the
// case in which the stored one has to stay as it is.
Response ok_tokens(std::uint64_t expires_in = 3600, bool refresh = true) {
    json t{{"access_token", "at-new"}, {"expires_in", expires_in}, {"token_type", "Bearer"}};
    if (refresh) t["refresh_token"] = "rt-new";
    return Response{200, {}, t.dump(), 0};
}
Response status(std::uint16_t code, std::string body) { return Response{code, {}, std::move(body), 0}; }

// A manual clock: sleeping advances it and lets other tasks run once.
struct ManualClock {
    // Milliseconds since the Unix epoch. The time and the list of waits are held by shared pointer
    // so that the test and the functions handed to the agent work on the same values.
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
    std::shared_ptr<std::vector<std::uint64_t>> waits = std::make_shared<std::vector<std::uint64_t>>();
    SignInClock clock() const {
        // The functions capture copies of the pointers, not this object, so they stay valid on
        // their own. Assigning a new ManualClock does not reach functions handed out earlier,
        // which is why SetUp renews the clock before passing it to the agent.
        auto n = now;
        auto w = waits;
        return SignInClock{[n] { return n->load(); },
                           [n, w](std::chrono::milliseconds d) -> asio::awaitable<void> {
                               // Each requested sleep is noted and then added to the time at once,
                               // so a poll that waits an hour takes no real time and its exact
                               // waits can be compared afterwards.
                               w->push_back(static_cast<std::uint64_t>(d.count()));
                               n->fetch_add(static_cast<std::uint64_t>(d.count()));
                               co_await yield();
                           }};
    }
};

// Gives each test an agent on its own data directory, wired to the scripted account server and the
// manual clock. Tests drive it through run, then look at its state in memory and, separately, at
// what reached the disk.
class SignInTest : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        // Made anew on each call, since some tests call TearDown and SetUp for every case. A fake
        // kept from the case before would bring its old requests, holds and unused answers along.
        account_ = std::make_shared<FakeAccount>();
        clock_ = ManualClock{};
        auto a = Agent::with_platform(dir_ / "data", Config::defaults(), platform());
        ASSERT_TRUE(a) << a.error();
        agent_ = *a;
        agent_->set_account_transport(account_);
        agent_->set_signin_clock(clock_.clock());
    }
    static Platform platform() {
        // Fixed readings and hardware claims keep the results independent of the machine the tests
        // run on.
        return Platform{[] { return quor::platform::Readings{}; },
                        [] { return quor_proto::HwClaims{"linux", "x86_64", "x86_64", 2048, {}, {}, {}, "quortensor-cpu"}; }};
    }
    template <typename T>
    T run(asio::awaitable<T> body, unsigned workers = 1) {
        // Each call has a runtime of its own. One worker is enough for most tests; those that need
        // callers to overlap ask for four.
        rt::Runtime rt(workers, 1);
        std::optional<T> out;
        auto main = [&]() -> asio::awaitable<int> {
            // The result leaves through this variable because the outer coroutine returns an exit
            // code to the runtime. The optional also allows result types without a default
            // constructor.
            out.emplace(co_await std::move(body));
            co_return 0;
        };
        EXPECT_EQ(rt.run(main()), std::optional<int>(0));
        return std::move(*out);
    }
    // Waits until the sign-in is no longer pending: the poll has ended, its
    // tokens saved (on a blocking thread) when it got some. Gives up after a
    // generous minute of real time, for a poll that never ends.
    static asio::awaitable<void> until_settled(std::shared_ptr<Agent> a) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::holds_alternative<SignInPending>(a->signin_state()) && std::chrono::steady_clock::now() < limit)
            co_await yield();
    }
    // Starts a sign-in and runs until the poll has ended (the state left pending).
    json sign_in_to_end() {
        return run([](std::shared_ptr<Agent> a) -> asio::awaitable<json> {
            // Starting returns once a device code has been issued, while the poll continues as a
            // task of its own. Reading the state straight away would show it pending, hence the
            // wait below.
            auto started = co_await Agent::signin_start(a);
            EXPECT_TRUE(started);
            co_await until_settled(a);
            co_return a->signin_json();
        }(agent_));
    }
    // Loaded afresh from disk each time, so it shows what was saved, not what the agent holds in
    // memory.
    State state() { return State::load(dir_ / "data"); }
    // Puts the text into the state exactly as given, without sealing it, so tests can plant old or
    // broken forms. It also saves, and waits for that save, so later comparisons of the file start
    // from a settled one.
    void store_refresh(std::string stored) {
        agent_->with_state([&](State& s) noexcept { s.refresh_token_sealed = stored; });
        ASSERT_TRUE(await_now(agent_->save()));
    }

public:
    // These are public because the registration cases reach them through an EnrollTest reference.
    // A test class derived from EnrollTest could not use protected members through a reference to
    // its base.
    std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
    ManualClock clock_;
    std::shared_ptr<Agent> agent_;
};

TEST(SignIn, JsonForms) {
    const std::pair<SignIn, const char*> cases[] = {
        {SignInIdle{}, R"({"state":"idle"})"},
        {SignInPending{"U", "V", "W", 5}, R"({"expires_at_ms":5,"state":"pending","user_code":"U","verification_uri":"V","verification_uri_complete":"W"})"},
        {SignInChooseReplace{{{"d1", "pc", std::nullopt}, {"d2", "laptop", "2026-12-01"}}},
         R"({"candidates":[{"device_id":"d1","last_seen_day":null,"name":"pc"},{"device_id":"d2","last_seen_day":"2026-12-01","name":"laptop"}],"state":"choose_replace"})"},
        {SignInBlocked{"device_limit", "M"}, R"({"code":"device_limit","message":"M","state":"blocked"})"},
        {SignInError{"oops", std::nullopt}, R"({"message":"oops","state":"error"})"},
        {SignInError{"late", "no_answer"}, R"({"code":"no_answer","message":"late","state":"error"})"},
        {SignInDone{}, R"({"state":"done"})"},
    };
    // Compared as text, which works because the JSON library's default object sorts its keys.
    // Absent values differ by form: an error without a code leaves the key out, while a candidate
    // without a last-seen day carries null.
    for (const auto& [s, want] : cases) EXPECT_EQ(signin_to_json(s).dump(), want);
    // The hash is pinned, so any edit to the consent text fails here until the expected value is
    // changed as well.
    EXPECT_EQ(consent::text_sha256(), "3a604d3cb84f5600cc2d737ae8734346d923fc017ffe88036ff1faaa43276f74");
    // Both helpers stop at the largest value instead of wrapping. A wrapped product or sum would
    // turn a huge lifetime into a short one and end a sign-in early.
    EXPECT_EQ(signin::sat_mul(UINT64_MAX / 10, 1000), UINT64_MAX);
    EXPECT_EQ(signin::sat_add(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(signin::clamp_interval_s(0), 1u);
    EXPECT_EQ(signin::clamp_interval_s(UINT64_MAX), 3600u);
}

TEST_F(SignInTest, DeviceCodePollOutcomes) {
    struct Case {
        const char* name;
        std::uint64_t interval, expires_in;
        std::vector<quor::Result<Response, http::Error>> answers;
        // The sleeps the poll must ask for, in order. There is one before each token request, the
        // first included.
        std::vector<std::uint64_t> waits_ms;
        std::string final_state;
    };
    const auto pending = [] { return status(400, R"({"error":"authorization_pending"})"); };
    // The error code sits inside an object here and is a plain string in the answer above; the
    // poll has to understand both forms.
    const auto slow = [] { return status(400, R"({"error":{"code":"slow_down"}})"); };
    std::vector<Case> cases;
    cases.push_back({"interval 0 polls every second, then tokens", 0, 600, {pending(), pending(), ok_tokens()},
                     {1000, 1000, 1000}, R"({"state":"consent_required"})"});
    // Each slow_down adds five seconds to the interval for good: 1 s, then 6 s, then 11 s. The
    // refusal arrives after the third wait and ends the poll.
    cases.push_back({"slow_down twice, then declined", 1, 600,
                     {slow(), slow(), status(400, R"({"error":{"code":"access_denied"}})")}, {1000, 6000, 11000},
                     R"({"message":"sign-in was declined","state":"error"})"});
    cases.push_back({"expired_token", 5, 600, {status(400, R"({"error":"expired_token"})")}, {5000},
                     R"({"message":"the sign-in code expired, start again","state":"error"})"});
    // An HTTP failure other than the pending and slow-down answers ends the sign-in. Its body is
    // not JSON, so the message is made from the status alone.
    cases.push_back({"500 with an HTML body", 1, 600, {status(500, "<html>down</html>")}, {1000},
                     R"({"message":"token endpoint 500 Internal Server Error","state":"error"})"});
    cases.push_back({"an unknown status", 1, 600, {status(599, "")}, {1000},
                     R"({"message":"token endpoint 599 <unknown status code>","state":"error"})"});
    // The code lives for 5 s and the interval is 2 s. Polls at 2 s and 4 s are told to wait; the
    // third wait ends at 6 s, past the deadline, so the sign-in expires although the account
    // server did not say so.
    cases.push_back({"local deadline passes", 2, 5, {pending(), pending()}, {2000, 2000, 2000},
                     R"({"message":"the sign-in code expired, start again","state":"error"})"});
    // No answer at all says nothing about the sign-in, so the poll logs the failure and tries
    // again at the same interval, unlike the HTTP 500 above.
    cases.push_back({"a transport failure is retried", 1, 600,
                     {quor::Err(http::Error{http::ErrorKind::connect, "connection failed: refused"}), ok_tokens()},
                     {1000, 1000}, R"({"state":"consent_required"})"});
    cases.push_back({"2xx that is not JSON", 1, 600, {status(200, "OK")}, {1000},
                     R"({"message":"invalid type: null, expected an object","state":"error"})"});
    // The interval is cut to 3600 s, a single wait of 3,600,000 ms. The lifetime must saturate
    // when turned into a deadline; if it wrapped, the code could count as expired before the first
    // poll.
    cases.push_back({"absurd interval and lifetime", UINT64_MAX, UINT64_MAX, {ok_tokens()}, {3'600'000},
                     R"({"state":"consent_required"})"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one agent and one clock, so the noted waits and the sign-in state are
        // reset here. Time itself runs on from case to case, which is harmless because deadlines
        // are relative to the start.
        clock_.waits->clear();
        account_->interval = c.interval;
        account_->expires_in = c.expires_in;
        account_->token_answers.assign(c.answers.begin(), c.answers.end());
        agent_->set_signin(SignInIdle{});
        LogCapture log;
        const auto final_state = sign_in_to_end();
        EXPECT_EQ(final_state.dump(), c.final_state);
        EXPECT_EQ(*clock_.waits, c.waits_ms);
        if (c.name == std::string("a transport failure is retried")) {
            EXPECT_EQ(log.count("device-code poll failed, retrying: connection failed: refused"), 1);
        }
    }
    // Tokens from the first case onwards: the refresh token is sealed on disk.
    EXPECT_TRUE(state().refresh_token_sealed.value_or("").starts_with("sealed1:"));
    // Signed in but without a device id: registration is a separate step that waits for consent.
    EXPECT_EQ(agent_->status().get().connection, ConnectionState::not_enrolled);
    const auto bodies = account_->token_bodies();
    ASSERT_FALSE(bodies.empty());
    // The first request of the test was the device authorization, so its code is dc1. The colons
    // of the grant type must be percent-encoded as %3A in a form body.
    EXPECT_EQ(bodies.front(), "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dc1"
                              "&client_id=quor-desktop");
}

TEST_F(SignInTest, ANewerSignInSupersedesTheEarlierPoll) {
    account_->interval = 1;
    // Only one success is scripted. If the superseded poll took it, the later sign-in would be
    // left with pending answers.
    account_->token_answers = {ok_tokens()};
    const auto final_state = run([](std::shared_ptr<Agent> a, std::shared_ptr<FakeAccount> acct) -> asio::awaitable<json> {
        EXPECT_TRUE(co_await Agent::signin_start(a));  // device code dc1
        EXPECT_TRUE(co_await Agent::signin_start(a));  // device code dc2
        co_await until_settled(a);
        // The wait above ends as soon as the newer sign-in settles, while the older poll may still
        // be queued. These turns let it run, so a late write would show in the state returned
        // below.
        for (int i = 0; i < 100; ++i) co_await yield();  // the old poll has every chance to write
        std::ignore = acct;
        co_return a->signin_json();
    }(agent_, account_));
    EXPECT_EQ(final_state.dump(), R"({"state":"consent_required"})");
    for (const auto& body : account_->token_bodies()) {
        EXPECT_EQ(body.find("device_code=dc1"), std::string::npos) << "the superseded code was polled: " << body;
    }
    EXPECT_EQ(account_->token_bodies().size(), 1u);
}

TEST_F(SignInTest, FailedStartLeavesTheStateAlone) {
    // Starts from a state other than idle, so that both a reset to idle and an overwrite with an
    // error would be noticed.
    agent_->set_signin(SignInBlocked{"device_limit", "M"});
    struct Refusing final : http::Transport {
        asio::awaitable<quor::Result<Response, http::Error>> send(Request) override {
            co_return Response{503, {}, R"({"error":{"code":"maintenance"}})", 0};
        }
    };
    agent_->set_account_transport(std::make_shared<Refusing>());
    auto r = run(Agent::signin_start(agent_));
    ASSERT_FALSE(r);
    // The failure goes to the caller of the start, not into the sign-in state.
    EXPECT_EQ(r.error().message(), "zelvo 503: maintenance");
    EXPECT_EQ(agent_->signin_json().dump(), R"({"code":"device_limit","message":"M","state":"blocked"})");
}

TEST_F(SignInTest, AccessTokenCacheAndRefresh) {
    // The prefix marks the token as sealed, but the rest cannot be decoded. A stored token that
    // cannot be opened is reported like an expired sign-in, since signing in again is the remedy
    // for both.
    store_refresh("sealed1:not base64!");
    LogCapture log;
    {
        auto r = run(agent_->access_token());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<SignInExpired>());
        EXPECT_EQ(r.error().message(), "Your sign-in has expired. Sign in again.");
    }
    const std::string legacy = "cnQtb2xk";  // Base64 of "rt-old", the form older files hold
    store_refresh(legacy);
    fs::remove(dir_ / "data" / "seal.key");
    // The 40 bytes are more than the 12-byte nonce and 16-byte tag of the sealed form need, so the
    // text is not simply too short.
    store_refresh("sealed1:" + zelvo::b64(std::string(40, 'x')));  // sealed, but seal.key is gone
    EXPECT_FALSE(run(agent_->access_token()));
    EXPECT_TRUE(account_->token_bodies().empty()) << "no request without a usable refresh token";

    store_refresh(legacy);
    account_->token_answers = {ok_tokens(60)};
    auto first = run(agent_->access_token());
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, "at-new");
    // The older form is decoded and used as the refresh token rt-old. The answer brings a new one,
    // and the next check shows that it is stored sealed, which moves the file to the current form.
    EXPECT_EQ(account_->token_bodies().back(), "grant_type=refresh_token&refresh_token=rt-old&client_id=quor-desktop");
    EXPECT_TRUE(state().refresh_token_sealed.value_or("").starts_with("sealed1:"));

    *clock_.now += 29'000;  // 31 s left: from the cache
    // No answer is scripted at this point, so a request would be told authorization_pending and
    // fail. Success means that the cache served the call.
    EXPECT_TRUE(run(agent_->access_token()));
    EXPECT_EQ(account_->token_bodies().size(), 1u);
    *clock_.now += 2'000;  // 29 s left: refreshed
    account_->token_answers = {ok_tokens(60, false)};
    // The whole file is compared, so even a save that changed some other field would be noticed.
    const auto before = read("data/state.json");
    EXPECT_TRUE(run(agent_->access_token()));
    EXPECT_EQ(account_->token_bodies().size(), 2u);
    EXPECT_EQ(read("data/state.json"), before) << "no refresh token in the answer: nothing saved";

    *clock_.now += 60'000;
    // The 60 s just added use up the cached token's lifetime, so this call has to refresh.
    account_->token_answers = {status(400, R"({"error":"invalid_grant"})")};
    auto refused = run(agent_->access_token());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<SignInExpired>());
    EXPECT_EQ(log.count("the saved sign-in was refused (zelvo 400: invalid_grant): sign in again"), 1);
    EXPECT_TRUE(state().refresh_token_sealed.has_value()) << "the caller decides to forget";

    // The same code under status 503 is a failure of the account server, not a verdict on the
    // token. It must stay an ordinary error: if it counted as an expired sign-in, a short outage
    // could make callers forget a good refresh token.
    account_->token_answers = {status(503, R"({"error":"invalid_grant"})")};
    auto other = run(agent_->access_token());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "zelvo 503: invalid_grant");
}

TEST_F(SignInTest, UnsendableAccessTokensAreRefusedOnArrival) {
    store_refresh("cnQtb2xk");
    const std::string refusal = "`access_token`: expected 1 to 8192 visible ASCII characters";
    struct Case {
        const char* name;
        std::string token;
    };
    // The token is later sent as an Authorization header value. A line break in it could start
    // another header, so it is refused when it arrives rather than when it is used.
    const Case cases[] = {
        {"line break", "at\r\nX-Other: 1"},
        {"line feed alone", "at\nmore"},
        {"empty", ""},
        {"space inside", "at new"},
        {"over the limit", std::string(8193, 'a')},
        {"non-ASCII", "at-\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json t{{"access_token", c.token}, {"expires_in", 3600}};
        account_->token_answers = {Response{200, {}, t.dump(), 0}};
        auto r = run(agent_->access_token());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), refusal);
    }
    // Nothing was cached: the next call asks again, and the limit itself is sendable.
    const json at_limit{{"access_token", std::string(8192, 'a')}, {"expires_in", 3600}};
    account_->token_answers = {Response{200, {}, at_limit.dump(), 0}};
    auto r = run(agent_->access_token());
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->size(), 8192u);
    // Six refused tokens and one accepted make seven requests. Had a refused token been cached, a
    // later call would have been served from it and the count would be lower.
    EXPECT_EQ(account_->token_bodies().size(), std::size(cases) + 1);
}

TEST_F(SignInTest, A401DropsTheCachedAccessToken) {
    store_refresh("cnQtb2xk");
    // The lifetime is an hour and the clock stands still in this test, so a second refresh can
    // only come from the dropped cache entry.
    account_->token_answers = {ok_tokens(3600)};
    auto first = run(agent_->access_token());
    ASSERT_TRUE(first) << first.error().chain();
    // An answer of 401 to another token leaves the cached one alone.
    account_->token_answers = {status(401, R"({"error":{"code":"unauthorized"}})")};
    // The fake does not know /v1/me, so it answers with the 401 queued above. The agent must
    // compare the token that was refused with the cached one: a late 401 for an old token would
    // otherwise throw away a newer one.
    EXPECT_FALSE(run(agent_->zelvo()->get_json("/v1/me", "at-other")));
    EXPECT_EQ(run(agent_->access_token()).value(), "at-new");
    EXPECT_EQ(account_->token_bodies().size(), 1u);

    account_->token_answers = {status(401, R"({"error":{"code":"unauthorized"}})")};
    auto me = run(agent_->zelvo()->get_json("/v1/me", *first));
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().message(), "zelvo 401: unauthorized");
    // A different token value shows that the next result comes from the refresh and not from the
    // cache.
    const json renewed{{"access_token", "at-renewed"}, {"expires_in", 3600}};
    account_->token_answers = {Response{200, {}, renewed.dump(), 0}};
    EXPECT_EQ(run(agent_->access_token()).value(), "at-renewed");
    EXPECT_EQ(account_->token_bodies().size(), 2u);
    const auto& sent = account_->sent;
    ASSERT_GE(sent.size(), 2u);
    // The last request is the refresh, so the one before it is the /v1/me call, which carried the
    // token the account server refused.
    EXPECT_EQ(http::header(sent[sent.size() - 2].headers, "Authorization"), "Bearer at-new");
}

TEST_F(SignInTest, ConcurrentCallersShareOneRefresh) {
    store_refresh("cnQtb2xk");
    // Two successes are queued although one should be used. A needless second refresh would then
    // succeed too and be caught by the request count, not by a confusing failure.
    account_->token_answers = {ok_tokens(3600), ok_tokens(3600)};
    // Real time: the refresh stays in flight long enough for the other callers to arrive and wait
    // for it.
    account_->token_delay = std::chrono::milliseconds(50);
    const auto both = run([](std::shared_ptr<Agent> a) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> good{0}, done{0};
        // Parameters, not captures: they live in each call's frame, while a
        // lambda object would end with its loop iteration.
        const auto one = [](std::shared_ptr<Agent> agent, std::atomic<int>& ok,
                            std::atomic<int>& ended) -> asio::awaitable<void> {
            auto t = co_await agent->access_token();
            if (t && *t == "at-new") ++ok;
            ++ended;
        };
        // Each caller has its own strand, so the four can run in parallel on the four workers.
        // They are detached and hold references to the counters in this frame, so the loop below
        // must see all of them end before this coroutine returns.
        for (int i = 0; i < 4; ++i) asio::co_spawn(asio::make_strand(ex), one(a, good, done), asio::detached);
        while (done.load() < 4) co_await rt::sleep_for(std::chrono::milliseconds(5));
        co_return good.load();
    }(agent_), 4);
    EXPECT_EQ(both, 4);
    EXPECT_EQ(account_->token_bodies().size(), 1u) << "one refresh for every waiting caller";
}

// A caller that waited for another's refresh takes its token while the
// refresher's save of the new refresh token still waits for the disk.
TEST_F(SignInTest, ARefreshSavesItsTokenAfterLettingTheWaitingCallersGo) {
    store_refresh("cnQtb2xk");
    account_->token_answers = {ok_tokens(3600)};
    account_->hold_tokens = true;
    // Created after store_refresh, because that helper waits for its own save, which a held disk
    // would block.
    HeldSync disk;
    struct Seen {
        std::atomic<int> good{0}, done{0};
        bool second_before_the_disk = false;
    };
    const auto seen = run([](std::shared_ptr<Agent> a, std::shared_ptr<FakeAccount> account,
                             HeldSync& held) -> asio::awaitable<std::shared_ptr<Seen>> {
        auto ex = co_await asio::this_coro::executor;
        // Shared with the callers, because they are detached. Should one of the waits below give
        // up, a caller that is still running writes to memory that remains valid.
        auto s = std::make_shared<Seen>();
        const auto one = [](std::shared_ptr<Agent> agent, std::shared_ptr<Seen> out) -> asio::awaitable<void> {
            auto t = co_await agent->access_token();
            if (t && *t == "at-new") ++out->good;
            ++out->done;
        };
        // Tries up to 2,000 times at 5 ms, about ten seconds, then returns the condition's last
        // value, so a missing step fails the test instead of hanging it.
        const auto waited = [](auto ready) -> asio::awaitable<bool> {
            for (int i = 0; i < 2'000 && !ready(); ++i) co_await rt::sleep_for(std::chrono::milliseconds(5));
            co_return ready();
        };
        rt::spawn(ex, one(a, s), asio::detached);  // the refresher
        auto sent = waited([&] { return account->token_bodies().size() == 1; });
        EXPECT_TRUE(co_await std::move(sent));
        // Started only after the first caller's token request has been seen, so the roles are
        // fixed: the first refreshes and this one waits for it.
        rt::spawn(ex, one(a, s), asio::detached);  // waits for the refresh
        // Nothing visible tells when the second caller has begun to wait, so it gets a fixed time
        // before the token answer is let go.
        co_await rt::sleep_for(std::chrono::milliseconds(100));
        account->hold_tokens = false;
        // The count shows that the save has reached the disk and is held there. Only from then on
        // does a finished caller prove that it did not wait for the save.
        auto saving = waited([&] { return held.entered() >= 1; });
        EXPECT_TRUE(co_await std::move(saving));
        auto second = waited([&] { return s->done.load() >= 1; });
        s->second_before_the_disk = co_await std::move(second);
        // Released only after the result above is recorded; otherwise the second caller might owe
        // its token to a finished save.
        held.release();
        auto both = waited([&] { return s->done.load() == 2; });
        EXPECT_TRUE(co_await std::move(both));
        co_return s;
    }(agent_, account_, disk), 4);
    EXPECT_TRUE(seen->second_before_the_disk);
    EXPECT_EQ(seen->good.load(), 2);
    EXPECT_EQ(account_->token_bodies().size(), 1u);
    const auto stored = state().refresh_token_sealed.value_or("");
    EXPECT_TRUE(stored.starts_with("sealed1:")) << stored;
}

TEST_F(SignInTest, SealedRefreshTokenOpensWithTheSealingKey) {
    Tokens t{"at", 60, "rt-secret-\xc3\xa9"};
    await_now(agent_->store_tokens(t));
    const auto stored = state().refresh_token_sealed.value_or("");
    ASSERT_TRUE(stored.starts_with("sealed1:"));
    // No readable part of the token may appear in the stored text.
    EXPECT_EQ(stored.find("rt-secret"), std::string::npos);
    const auto script = dir_ / "unseal.py";
    // Opens the token with another AES-GCM implementation, which fixes the stored format: the
    // eight characters "sealed1:", then Base64 of a 12-byte nonce followed by the ciphertext and
    // tag, with no associated data. The key is the raw content of seal.key. A change to any of
    // these would make tokens on users' disks unreadable.
    std::ofstream(script) << "import base64,sys\n"
                             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                             "key=open(sys.argv[1],'rb').read(); blob=base64.b64decode(sys.argv[2][8:])\n"
                             "sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode())\n";
    const auto out_file = dir_ / "out.txt";
    // The stored text can stand in single quotes because Base64 and the prefix contain none.
    const auto cmd = "/usr/bin/python3 " + script.string() + " " + (dir_ / "data" / "seal.key").string() + " '" +
                     stored + "' > " + out_file.string();
    // GCM checks its tag, so a wrong key or altered bytes end the script with an error and a
    // non-zero status.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read("out.txt"), "rt-secret-\xc3\xa9");
}

TEST_F(SignInTest, RegistrationFailuresBecomeStates) {
    const auto z = [](std::uint16_t st, std::string code) {
        return AgentError(zelvo::Failure{ZelvoError{st, std::move(code), nullptr}});
    };
    struct Case {
        const char* name;
        AgentError error;
        bool replacing;
        std::string state;
        std::optional<std::string> stop;
    };
    const std::string limit =
        "Your account has reached its device limit. Verify your identity on the web, or remove a device you no "
        "longer use, then try again.";
    // The rows fix the precedence. A refusal code with its own sentence blocks and is remembered
    // as the stop code, even while replacing. A 404 means "not confirmed" only while replacing.
    // Other failures become plain errors without a stop code, so a later start may try again.
    const Case cases[] = {
        {"refusal with a sentence wins over replacing", z(409, "device_limit"), true,
         json{{"state", "blocked"}, {"code", "device_limit"}, {"message", limit}}.dump(), "device_limit"},
        {"404 while replacing", z(404, "gone"), true,
         R"({"code":"replace_not_confirmed","message":"Brelo Compute couldn't confirm that this is the same computer. Register it as a new device instead.","state":"blocked"})",
         "replace_not_confirmed"},
        {"404 not replacing", z(404, "gone"), false, R"({"message":"zelvo 404: gone","state":"error"})", std::nullopt},
        {"no answer", AgentError(NoAnswer{}), false,
         R"({"code":"no_answer","message":"The account server did not answer in time. Check your internet connection and try again.","state":"error"})",
         std::nullopt},
        {"outermost message only", AgentError("bad base64").context("enrollment challenge"), false,
         R"({"message":"enrollment challenge","state":"error"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the stop code saved by the row before, so a row that expects none really tests
        // its own failure.
        await_now(agent_->set_enroll_stop(std::nullopt));
        agent_->set_signin(SignInEnrolling{});
        // The value identifies the current run. A failure reported under another value belongs to
        // a run that has been overtaken and must not touch the state.
        const auto gen = agent_->enroll_cancel().borrow();
        await_now(agent_->enrollment_failed(gen, c.error, c.replacing));
        EXPECT_EQ(agent_->signin_json().dump(), c.state);
        EXPECT_EQ(state().enroll_stop, c.stop);
    }
    // A stale run and a cancelled run change nothing.
    agent_->set_signin(SignInEnrolling{});
    const auto gen = agent_->enroll_cancel().borrow();
    // The value gen + 1 does not match the current run. The call after it does match, but a
    // cancelled run has nothing to report, since cancelling has already set the state.
    await_now(agent_->enrollment_failed(gen + 1, z(409, "device_limit"), false));
    await_now(agent_->enrollment_failed(gen, AgentError(EnrollCancelled{}), false));
    EXPECT_EQ(agent_->signin_json().dump(), R"({"state":"enrolling"})");

    // An expired sign-in forgets the stored token.
    store_refresh("cnQtb2xk");
    // Both calls above were ignored, so the state is still enrolling and the same value counts.
    // Here the stored token is forgotten, which access_token itself leaves to its caller.
    await_now(agent_->enrollment_failed(gen, AgentError(SignInExpired{}), false));
    EXPECT_EQ(agent_->signin_json().dump(),
              R"({"code":"signin_expired","message":"Your sign-in has expired. Sign in again.","state":"error"})");
    EXPECT_FALSE(state().refresh_token_sealed);
    EXPECT_EQ(agent_->status().get().connection, ConnectionState::not_signed_in);
}

TEST_F(SignInTest, CancelResetAndConsentView) {
    // Cancelling affects only a registration in progress. While consent is still awaited there is
    // nothing to stop, so the state stays and no stop code is saved.
    agent_->set_signin(SignInConsentRequired{});
    EXPECT_EQ(signin_to_json(await_now(agent_->cancel_enrollment())).dump(), R"({"state":"consent_required"})");
    EXPECT_FALSE(state().enroll_stop);
    agent_->set_signin(SignInEnrolling{});
    EXPECT_EQ(signin_to_json(await_now(agent_->cancel_enrollment())).dump(), R"({"state":"idle"})");
    // Saved to disk so that the next start of the program does not resume what the user cancelled.
    EXPECT_EQ(state().enroll_stop, "cancelled");

    const auto view = agent_->hw_consent_view();
    EXPECT_TRUE(view["decision"].is_null());
    EXPECT_EQ(view["text_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(view["version"], "2026-11-19.draft-2");

    store_refresh("cnQtb2xk");
    auto reset = run(Agent::reset_signin(agent_));
    ASSERT_TRUE(reset);
    // The reset clears the refresh token and also the stop code that the cancel above left behind.
    EXPECT_EQ(reset->dump(), R"({"state":"idle"})");
    EXPECT_FALSE(state().refresh_token_sealed);
    EXPECT_FALSE(state().enroll_stop);

    store_refresh("cnQtb2xk");
    const auto key_id = agent_->key()->device_key_id();
    // Changes the state in memory only, which is what the agent looks at. The key id must be that
    // of the current key: the id of another key would mean a changed key, not a registered
    // computer.
    agent_->with_state([&](State& s) noexcept {
        s.device_id = "d1";
        s.device_key_id = key_id;
    });
    auto refused = run(Agent::reset_signin(agent_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "This computer is registered, so it keeps its sign-in. Use Sign out or Remove this device in Settings.");
    EXPECT_TRUE(state().refresh_token_sealed);
}

// ---- Registration runs.

class EnrollTest : public SignInTest {
public:
    void SetUp() override {
        SignInTest::SetUp();
        // Reports no hardware identifiers, so nothing is read from the machine the tests run on.
        agent_->set_hw_collector([] { return quor::hwids::RawHw{}; });
        give_consent(true);
        // Stores the old unsealed form of rt-old. The save also writes the consent given just
        // above, which exists only in memory until then.
        store_refresh("cnQtb2xk");
        // One answer is enough even for tests with several runs: the token lasts an hour and the
        // clock stands still, so later runs take it from the cache.
        account_->token_answers = {ok_tokens(3600)};
    }
    void give_consent(bool yes) {
        agent_->with_state([&](State& s) noexcept {
            if (yes) {
                // Consent is tied to the version and hash of the text that was shown; both are the
                // current ones here.
                s.hw_consent = HwConsent{true, std::string(consent::version), consent::text_sha256(), 1};
            } else {
                s.hw_consent.reset();
            }
        });
    }
    // Returns when the run has ended, whatever its outcome, with the sign-in state it left. The
    // default choice is undecided, so the run lists the account's devices first.
    json enroll(EnrollChoice choice = {}) {
        return run([](std::shared_ptr<Agent> a, EnrollChoice c) -> asio::awaitable<json> {
            co_await Agent::continue_enrollment(a, c);
            co_return a->signin_json();
        }(agent_, choice));
    }
};

TEST_F(EnrollTest, RegistersAndStoresTheIdentity) {
    EXPECT_EQ(enroll().dump(), R"({"state":"done"})");
    // The order is part of the check. The list is empty, so there is nothing to replace and the
    // run goes on without asking the user.
    EXPECT_EQ(account_->paths(), (std::vector<std::string>{"POST /oauth2/token", "GET /v1/devices",
                                                           "POST /v1/devices/enrollment-challenges", "POST /v1/devices"}));
    const auto st = state();
    EXPECT_EQ(st.device_id, "d-new");
    EXPECT_EQ(st.device_key_id, agent_->key()->device_key_id());
    EXPECT_EQ(st.trust_ceiling, "standard");
    EXPECT_TRUE(st.software_key);
    // Equals the manual clock exactly, because nothing in this run sleeps on it.
    EXPECT_EQ(st.hw_report_last_sent_ms, clock_.now->load());
    EXPECT_EQ(agent_->device_id(), "d-new");
    EXPECT_EQ(agent_->status().get().connection, ConnectionState::connecting);
    const auto body = json::parse(*account_->sent.back().body);
    EXPECT_EQ(body["challenge_id"], account_->challenge_id);
    EXPECT_EQ(body["key_attestation"].dump(), R"({"blob":null,"format":"none"})");
    EXPECT_EQ(body["hw_claims"]["key_storage"], "software-dev");
    // The field belongs only in a registration that replaces another device; a new one must leave
    // it out, not send null.
    EXPECT_FALSE(body.contains("replaces_device_id"));
    // A run on a registered computer says done and sends nothing.
    const auto before = account_->sent.size();
    EXPECT_EQ(enroll().dump(), R"({"state":"done"})");
    EXPECT_EQ(account_->sent.size(), before);
}

// A registration whose fate is unknown (no answer, or a server failure that
// may come after the registration was made) keeps its Idempotency-Key in the
// state, stored before the request leaves, and every later run sends it again
// until the account server settles it; a settled one (a refusal, a success)
// lets the next run draw a new key.
TEST_F(EnrollTest, UnsettledRegistrationIsSentAgainUnderItsIdempotencyKey) {
    // Three scripted answers for four runs: a refusal, a lost connection and a server failure. The
    // fourth run finds the queue empty and gets the fake's normal success.
    account_->register_answers.push_back(status(409, R"({"error":{"code":"device_limit"}})"));
    account_->register_answers.push_back(quor::Err(http::Error{http::ErrorKind::connect, "connection failed: reset"}));
    account_->register_answers.push_back(status(503, R"({"error":"unavailable"})"));
    const auto keys = [this] {
        std::lock_guard l(account_->mu);
        std::vector<std::string> out;
        for (const auto& r : account_->sent)
            if (r.method == "POST" && r.url.ends_with("/v1/devices"))
                out.push_back(http::header(r.headers, "Idempotency-Key").value_or(""));
        return out;
    };
    EXPECT_EQ(enroll()["code"], "device_limit");
    EXPECT_EQ(state().enroll_idempotency_key, std::nullopt);  // settled: refused
    EXPECT_EQ(enroll()["state"], "error");                    // no answer
    ASSERT_EQ(keys().size(), 2u);
    // The refusal settled the first attempt, so the second draws a new key. Keeping the old one
    // could bring back the stored refusal instead of a new decision.
    EXPECT_NE(keys()[1], keys()[0]);
    // Read from disk, so the key would also survive a restart of the program between the attempts.
    EXPECT_EQ(state().enroll_idempotency_key, keys()[1]);
    EXPECT_EQ(enroll()["state"], "error");  // 503: still unsettled
    EXPECT_EQ(state().enroll_idempotency_key, keys()[1]);
    EXPECT_EQ(enroll().dump(), R"({"state":"done"})");
    ASSERT_EQ(keys().size(), 4u);
    // The account server can recognise the repeated key, so an attempt that did go through before
    // the answer was lost does not register the computer twice.
    EXPECT_EQ(keys()[2], keys()[1]);
    EXPECT_EQ(keys()[3], keys()[1]);
    const auto st = state();
    EXPECT_EQ(st.device_id, "d-new");
    EXPECT_EQ(st.enroll_idempotency_key, std::nullopt);
}

TEST_F(EnrollTest, RefusalsAndFaultsOfTheRun) {
    struct Case {
        const char* name;
        std::function<void(FakeAccount&, EnrollTest&)> setup;
        EnrollChoice choice;
        std::string state;
        std::optional<std::string> stop;
    };
    const std::string limit =
        "Your account has reached its device limit. Verify your identity on the web, or remove a device you no "
        "longer use, then try again.";
    const Case cases[] = {
        {"device_limit",
         [](FakeAccount& f, EnrollTest&) {
             f.register_answers.push_back(status(409, R"({"error":{"code":"device_limit","details":{"max":3}}})"));
         },
         {}, json{{"state", "blocked"}, {"code", "device_limit"}, {"message", limit}}.dump(), "device_limit"},
        {"404 while replacing",
         [](FakeAccount& f, EnrollTest&) { f.register_answers.push_back(status(404, R"({"error":"nope"})")); },
         {EnrollChoice::replace, "d-old"},
         R"({"code":"replace_not_confirmed","message":"Brelo Compute couldn't confirm that this is the same computer. Register it as a new device instead.","state":"blocked"})",
         "replace_not_confirmed"},
        {"answer without tier",
         [](FakeAccount& f, EnrollTest&) {
             // Status 201 alone is not enough: an answer that lacks a required field is an error,
             // and the check after the switch shows that no device id is stored from it.
             f.register_answers.push_back(status(201, R"({"device_id":"d","device_key_id":"k","trust_ceiling":"t"})"));
         },
         {}, R"({"message":"missing field `tier`","state":"error"})", std::nullopt},
        {"another key id",
         [](FakeAccount& f, EnrollTest&) {
             // The answer is complete but names a key other than the one submitted. Storing it
             // would leave the computer registered under a key it does not hold.
             f.register_answers.push_back(
                 status(201, R"({"device_id":"d","device_key_id":"dk_other","trust_ceiling":"t","tier":"cpu"})"));
         },
         {}, R"({"message":"zelvo registered a different key id","state":"error"})", std::nullopt},
        {"nonce of 31 bytes", [](FakeAccount& f, EnrollTest&) { f.nonce_bytes = 31; }, {},
         R"({"message":"enrollment nonce must be 32 bytes","state":"error"})", std::nullopt},
        {"challenge id that is not a UUID", [](FakeAccount& f, EnrollTest&) { f.challenge_id = "c-1"; }, {},
         "", std::nullopt},
        {"no answer within the limit",
         [](FakeAccount& f, EnrollTest& t) {
             f.hold_challenges = true;  // never answered
             // A short limit in real time, since the held request does not end by itself; the
             // limit cancels it.
             t.agent_->set_enroll_prepare_limit(std::chrono::milliseconds(50));
         },
         {},
         R"({"code":"no_answer","message":"The account server did not answer in time. Check your internet connection and try again.","state":"error"})",
         std::nullopt},
        {"without consent nothing is sent", [](FakeAccount&, EnrollTest& t) { t.give_consent(false); }, {},
         R"({"state":"consent_required"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new directory, agent and fake, because a stop code or cached token from
        // one case would change the next. The setup function must come after this, or its changes
        // would be lost.
        TearDown();
        SetUp();
        c.setup(*account_, *this);
        const auto out = enroll(c.choice);
        if (c.state.empty()) {
            // The part after the prefix is the parser's own wording, so only the context added by
            // the agent is compared.
            EXPECT_TRUE(out["message"].get<std::string>().starts_with("enrollment challenge: ")) << out;
        } else {
            EXPECT_EQ(out.dump(), c.state);
        }
        EXPECT_EQ(state().enroll_stop, c.stop);
        EXPECT_FALSE(state().device_id);
        if (std::string(c.name) == "without consent nothing is sent") {
            // The check covers the token request as well: without consent the run stops before any
            // contact with the account server.
            EXPECT_TRUE(account_->sent.empty());
        }
    }
}

TEST_F(EnrollTest, CandidatesAreFilteredAndCut) {
    // Entries a and e stay. The others go: b is revoked, c runs another system, and the fourth has
    // an id that is not text. In e the status and name have the wrong type, which does not drop
    // the entry; the name just becomes empty.
    account_->device_list = json::parse(R"({"data":[
        {"device_id":"a","os":"linux","name":"ééééééééééééééééééééééééééééééééééééééééXY","last_seen_day":"2026-12-01"},
        {"device_id":"b","os":"linux","status":"revoked"},
        {"device_id":"c","os":"windows"},
        {"device_id":5,"os":"linux"},
        {"device_id":"e","os":"linux","status":7,"name":3}
    ]})");
    const auto out = enroll();
    EXPECT_EQ(out["state"], "choose_replace");
    ASSERT_EQ(out["candidates"].size(), 2u);
    // The name is cut by characters, not bytes, so no two-byte character is split. The trailing XY
    // is what goes.
    EXPECT_EQ(out["candidates"][0]["name"].get<std::string>().size(), 80u);  // 40 two-byte characters
    EXPECT_EQ(out["candidates"][0]["last_seen_day"], "2026-12-01");
    EXPECT_EQ(out["candidates"][1].dump(), R"({"device_id":"e","last_seen_day":null,"name":""})");
    // Choosing a new device sends no list request.
    const auto before = account_->paths().size();
    // The first run stopped at the question without registering, so the same agent can continue
    // with the user's choice.
    EXPECT_EQ(enroll({EnrollChoice::new_device, ""}).dump(), R"({"state":"done"})");
    const auto paths = account_->paths();
    EXPECT_EQ(std::count(paths.begin() + static_cast<long>(before), paths.end(), "GET /v1/devices"), 0);
}

// Each run waits at its enrollment challenge until the test lets it go, so
// the cancel and the second run always find the first one in flight.
TEST_F(EnrollTest, CancelAndASecondRunOvertakeTheFirst) {
    account_->hold_challenges = true;
    const auto out = run([](std::shared_ptr<Agent> a, std::shared_ptr<FakeAccount> acct) -> asio::awaitable<json> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> ended{0};
        // The coroutines use this closure and the counter by reference after they are spawned, so
        // this frame has to stay until all three runs have ended.
        auto one = [&, a]() -> asio::awaitable<void> {
            EnrollChoice undecided;
            co_await Agent::continue_enrollment(a, undecided);
            ++ended;
        };
        // The number is copied into the returned function, which is called after this one has
        // returned. The test is for equality, so an unexpected extra challenge fails it as well.
        const auto challenges_asked = [acct](std::size_t n) { return [acct, n] { return acct->challenges() == n; }; };
        const auto runs_ended = [&](int n) { return [&, n] { return ended.load() == n; }; };
        asio::co_spawn(asio::make_strand(ex), one(), asio::detached);
        bool held = co_await eventually(challenges_asked(1));
        EXPECT_TRUE(held) << "the first run asked for no challenge";
        EXPECT_EQ(a->signin_json().dump(), R"({"state":"enrolling"})");
        const SignIn cancelled = co_await a->cancel_enrollment();
        EXPECT_EQ(signin_to_json(cancelled).dump(), R"({"state":"idle"})");
        // Challenges are still held here, so the run can end only because the cancel broke off its
        // wait.
        const bool cancelled_ended = co_await eventually(runs_ended(1));
        EXPECT_TRUE(cancelled_ended) << "the cancelled run goes on";
        EXPECT_EQ(a->signin_json().dump(), R"({"state":"idle"})") << "the cancelled run wrote nothing";
        // A second run while the first waits at its challenge: the first ends
        // silently, and the second (whose own challenge follows the first's
        // end, as the runs take turns) registers once let go.
        asio::co_spawn(asio::make_strand(ex), one(), asio::detached);
        held = co_await eventually(challenges_asked(2));
        EXPECT_TRUE(held);
        asio::co_spawn(asio::make_strand(ex), one(), asio::detached);
        // Runs take turns, so a third challenge appears only after the run that was waiting at the
        // second has ended.
        held = co_await eventually(challenges_asked(3));
        EXPECT_TRUE(held) << "the second run did not overtake the first";
        // Only the newest run is still waiting at this point, so letting go completes one
        // registration.
        acct->hold_challenges = false;
        const bool all_ended = co_await eventually(runs_ended(3));
        EXPECT_TRUE(all_ended);
        co_return a->signin_json();
    }(agent_, account_), 4);
    EXPECT_EQ(out.dump(), R"({"state":"done"})");
    EXPECT_EQ(state().device_id, "d-new");
    EXPECT_EQ(state().enroll_stop, std::nullopt) << "the second run cleared the cancel's stop code";
}

TEST_F(EnrollTest, TpmWithoutAttestationFallsBackToTheSoftwareKey) {
    auto tpm_key = std::make_shared<FakeTpmKey>();
    // Swapped in before the run, so the run starts with a TPM key and has to change keys on its
    // way.
    agent_->replace_key_for_tests(tpm_key);
    EXPECT_EQ(enroll().dump(), R"({"state":"done"})");
    const auto paths = account_->paths();
    // A challenge is asked for again after the change of key, so the registration with the
    // software key has one of its own.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /v1/devices/enrollment-challenges"), 2);
    EXPECT_EQ(agent_->key()->storage(), KeyStorage::software);
    // The stored id must belong to the key now in use; that of the discarded key would count as a
    // changed key at the next start.
    EXPECT_EQ(state().device_key_id, agent_->key()->device_key_id());
    EXPECT_TRUE(state().software_key);
    EXPECT_TRUE(tpm_key->destroyed) << "the unused TPM key is discarded after the save";
}

TEST_F(EnrollTest, ResumeAtStart) {
    struct Case {
        const char* name;
        std::function<void(State&)> seed;
        std::string state;
        bool requests;
    };
    // Together the rows show what decides at start: a sign-in must be stored, the registered key
    // must match the current one, and no stop code may be set. A stop code other than "cancelled"
    // is shown as blocked, even an unknown one, which then has an empty message.
    const Case cases[] = {
        {"no stop code resumes", [](State&) {}, R"({"state":"done"})", true},
        {"cancelled stays idle", [](State& s) { s.enroll_stop = "cancelled"; }, R"({"state":"idle"})", false},
        {"refusal shown again", [](State& s) { s.enroll_stop = "hw_ids_required"; },
         R"({"code":"hw_ids_required","message":"This computer did not report enough hardware details to register.","state":"blocked"})",
         false},
        {"unknown stop code", [](State& s) { s.enroll_stop = "odd"; }, R"({"code":"odd","message":"","state":"blocked"})",
         false},
        {"key changed", [](State& s) {
             s.device_id = "d-1";
             s.device_key_id = "dk_other";
         },
         R"({"code":"key_changed","message":"This computer's key changed since it was registered. Choose Try again to register it again.","state":"error"})",
         false},
        {"not signed in", [](State& s) { s.refresh_token_sealed.reset(); }, R"({"state":"idle"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Seeds the memory of a freshly set up agent that already has consent and a sign-in, so
        // each row states only what differs from a run that would succeed.
        agent_->with_state([&](State& s) noexcept { c.seed(s); });
        const auto out = run([](std::shared_ptr<Agent> a) -> asio::awaitable<json> {
            co_await Agent::resume_enrollment(a);
            co_return a->signin_json();
        }(agent_));
        EXPECT_EQ(out.dump(), c.state);
        // Rows that do not resume must send no request at all, not even to renew the access token.
        EXPECT_EQ(!account_->sent.empty(), c.requests);
    }
}

}  // namespace
}  // namespace quor_core
