// The window's commands as the page calls them, without WebKit: dispatch by
// name with a JSON argument object, against the fake agent in
// tests/app/fixtures/fake_core.py (its log shows what reached the agent) and
// a recorder in place of the desktop's URL handler.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/autostart.h"
#include "app/commands.h"
#include "app/i18n.h"
#include "app/runtime.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, because the iterator over the failed
// stream is at its end from the start. The logs below depend on this: before the agent has written
// one, it counts as having no entries.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts line breaks, so a last line without its line break is not counted. A missing file gives
// 0.
std::size_t line_count(const fs::path& p) {
    const std::string text = read_file(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The fake agent in a temporary data folder of its own; QUOR_DATA_DIR points
// there while it lives.
class FakeCore {
public:
    // The order matters: the folder and both variables exist before fork(), so the child inherits
    // them, and the constructor returns only after the child has reported that it is ready. A test
    // can therefore send its first command without waiting or retrying.
    FakeCore() {
        // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer
        // and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "quor-cmd-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        ::setenv("QUOR_DATA_DIR", dir_.c_str(), 1);
        ::setenv("FAKE_CORE_LOG_DIR", dir_.c_str(), 1);
        int out[2];
        // Close-on-exec drops both original pipe ends in the script, which then holds the pipe
        // only as its standard output. The pipe reaches its end once the script has exited and the
        // parent's own write end is closed.
        QUOR_CHECK(::pipe2(out, O_CLOEXEC) == 0);  // dup2 gives the child a plain standard output
        pid_ = ::fork();
        QUOR_CHECK(pid_ >= 0);
        // The child goes straight to exec. If that fails it leaves by _exit, which skips the exit
        // handlers and buffered output it copied from the test process.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const char* script = QUOR_SOURCE_DIR "/tests/app/fixtures/fake_core.py";
            ::execl("/usr/bin/python3", "python3", script, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Read byte by byte up to the six bytes of "ready\n". The parent's write end is already
        // closed, so a child that dies early ends the loop with a shorter string and the check
        // below fails, where an open write end would leave read() waiting for good.
        std::string ready;
        char c;
        while (ready.size() < 6 && ::read(out[0], &c, 1) == 1) ready += c;
        ::close(out[0]);
        QUOR_CHECK(ready == "ready\n");
    }
    // The process is stopped before its folder is removed, so it cannot write into the folder
    // during the removal. The error_code form of remove_all reports a failed removal without
    // throwing from a destructor.
    ~FakeCore() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // May be called more than once: a test can stop the agent itself and the destructor then finds
    // nothing to do. The guard also keeps -1 away from kill(), where it would mean every process
    // the user may signal. When waitpid returns, the process is gone and its connections are
    // closed.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Replaces the whole scenario, so nothing from an earlier call carries over. Keys are method
    // names, with "*" for the methods not named. The temporary stream closes at the end of the
    // statement, so the file is complete before the next command is sent.
    void scenario(const Json& s) { std::ofstream(dir_ / "scenario.json") << s.dump(); }
    std::size_t connections() const { return line_count(dir_ / "connections.log"); }
    // One JSON value per line, oldest first, so back() is the latest request. The list is empty
    // until the agent has logged something, so back() may only be used after a command that
    // reached it.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::istringstream in(read_file(dir_ / "requests.log"));
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    // Above zero only while there is a child to stop: -1 before the fork and again after stop().
    pid_t pid_ = -1;
};

// When handled is false the name was not taken as a command, and answer holds nothing of use.
struct Call {
    bool handled = false;
    commands::Answer answer;
};

// Calls one command and waits (generously) for its answer.
Call dispatch(commands::Context& ctx, std::string_view name, const Json& args) {
    // The promise is shared because the reply can outlive this function: after a timeout a late
    // answer still has a valid promise to set, and nobody reads it. Sharing also makes the lambda
    // copyable, which a captured promise would not be.
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto answered = promise->get_future();
    // A promise takes one value only, so a command that replied twice would make set_value throw.
    auto reply = [promise](commands::Answer a) { promise->set_value(std::move(a)); };
    // An unhandled name returns at once, as there is no answer to wait for.
    if (!commands::command_handler(ctx, name, args, reply)) return {};
    // The limit turns a lost answer into a test failure instead of a run that never ends.
    // ADD_FAILURE does not leave the test, so the caller gets an ordinary refusal to go on with.
    if (answered.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << name;
        return {true, {false, "no answer"}};
    }
    return {true, answered.get()};
}

// GoogleTest builds a new fixture for each test, so each one has its own agent, data folder, logs
// and list of opened links, and connection counts start at 0. The language is the exception: it
// belongs to the process, so it is reset before and after each test.
class CommandLayer : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_current(0);
        ctx.runtime = &runtime;
        ctx.program = "/opt/Brelo Compute/quor-app";
        // The address is recorded before the error is looked at, so a launch that fails still
        // shows up in opened. That lets a test tell a failed launch from a link that was refused
        // and never handed over.
        ctx.open_url = [this](const std::string& url) -> quor::Result<void, std::string> {
            std::lock_guard lock(mu);
            opened.push_back(url);
            if (!launcher_error.empty()) return quor::Err(launcher_error);
            return {};
        };
    }
    void TearDown() override { i18n::set_current(0); }

    // Returns the recorded links and empties the list in one locked step, so each check sees only
    // what was opened since the one before.
    std::vector<std::string> take_opened() {
        std::lock_guard lock(mu);
        return std::exchange(opened, {});
    }

    // Members are built from top to bottom. Moved below the runtime, this one would fork a process
    // that already has other threads, and the child could inherit locks that nobody is left to
    // release. Destruction runs the other way, so the agent is still there while the runtime shuts
    // down.
    FakeCore fake;  // started before the runtime's threads exist
    app_rt::Runtime runtime{4};
    commands::Context ctx;
    std::mutex mu;
    std::vector<std::string> opened;
    // Empty means the handler succeeds; any other text is returned as its error.
    std::string launcher_error;
};

TEST_F(CommandLayer, AllowedMethodsReachTheAgentUnchanged) {
    // status gets a different result from all the other methods, so a request sent under the wrong
    // name would show in the answer too.
    fake.scenario({{"status", {{"result", {{"connection", "connected"}}}}}, {"*", {{"result", {{"echo", true}}}}}});
    std::size_t n = 0;
    for (std::string_view method : commands::ALLOWED_METHODS) {
        SCOPED_TRACE(std::string(method));
        auto got = dispatch(ctx, "core", {{"method", method}});
        ASSERT_TRUE(got.handled);
        EXPECT_TRUE(got.answer.ok) << got.answer.value;
        EXPECT_EQ(got.answer.value, method == "status" ? R"({"connection":"connected"})" : R"({"echo":true})");
        // Exactly one new connection per call: a retry or a separate probe would put the count
        // ahead of n.
        EXPECT_EQ(fake.connections(), ++n);
        const Json last = fake.requests().back();
        EXPECT_EQ(last["method"], method);
        EXPECT_TRUE(last["params"].is_null());
    }
    // Fixes the length of the allowed list, so adding or removing a method means changing this
    // number as well.
    EXPECT_EQ(n, 22u);
    // params: absent and null forward null; any other value as it is.
    const Json params_cases[] = {Json::object({{"minutes", 60}}), Json::array({1, "a"}), Json("x"), Json(nullptr)};
    // An object, an array, a text and null: the params are compared as JSON values with what the
    // agent logged, so a changed type would show as well as a changed value.
    for (const auto& p : params_cases) {
        SCOPED_TRACE(p.dump());
        EXPECT_TRUE(dispatch(ctx, "core", {{"method", "pause"}, {"params", p}}).answer.ok);
        EXPECT_EQ(fake.requests().back()["params"], p);
    }
    // The agent's own error text reaches the page unchanged.
    fake.scenario({{"pause", {{"error", "Already paused"}}}});
    auto refused = dispatch(ctx, "core", {{"method", "pause"}});
    EXPECT_FALSE(refused.answer.ok);
    EXPECT_EQ(refused.answer.value, "Already paused");
}

TEST_F(CommandLayer, OtherMethodsAreRefusedWithoutAConnection) {
    // Near misses of allowed names: other case, spaces at either end, one wrong letter. The entry
    // of length 7 is "status" plus a zero byte, which a comparison that stops at the first zero
    // byte would take for "status".
    const std::string refused[] = {"Status", "STATUS", "dev.simulate", "", "statuz", "status ", " status",
                                   std::string("status\0", 7), "settings.get ", "signin", "device.controls"};
    for (const auto& method : refused) {
        SCOPED_TRACE(Json(method).dump());
        auto got = dispatch(ctx, "core", {{"method", method}, {"params", nullptr}});
        ASSERT_TRUE(got.handled);
        EXPECT_FALSE(got.answer.ok);
        // The method appears as it was sent, between the two isolate marks put around a
        // substituted value. For the empty method the marks stand next to each other.
        EXPECT_EQ(got.answer.value, "This request is not allowed: \u2068" + method + "\u2069");
    }
    // Checked once for the whole loop: the agent is new in this test, so a single connection by
    // any case would make the count differ from 0.
    EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(CommandLayer, NamesAndArgumentsTheCommandsDoNotTake) {
    ::setenv("XDG_CONFIG_HOME", (fake.dir() / "config").c_str(), 1);
    // Not one of the ten, whatever the shell of another program might offer.
    for (const char* name : {"Core", "CORE", "core ", "", "open_url", "toggle_devtools", "window_close", "tray_new",
                             "autostart", "i18n_message", "Build_info"}) {
        SCOPED_TRACE(name);
        // The arguments would be valid for core, so the name alone decides that the call is not
        // handled.
        EXPECT_FALSE(dispatch(ctx, name, {{"method", "status"}}).handled);
    }
    EXPECT_EQ(commands::unknown_command("toggle_devtools"), "Unknown command: toggle_devtools");
    struct Case { const char* name; Json args; const char* text; };
    // Missing and of the wrong type are separate answers. A key that is there with null counts as
    // the wrong type, while null in place of the whole argument object counts as missing. Keys
    // match by case, so "Method" does not supply "method", and neither 1 nor "true" passes for a
    // boolean.
    const Case cases[] = {
        {"core", Json::object(), "Command core: the argument \"method\" is missing"},
        {"core", Json(nullptr), "Command core: the argument \"method\" is missing"},
        {"core", {{"method", 5}}, "Command core: the argument \"method\" must be text"},
        {"core", {{"method", nullptr}}, "Command core: the argument \"method\" must be text"},
        {"core", {{"Method", "status"}}, "Command core: the argument \"method\" is missing"},
        {"open_link", Json::object(), "Command open_link: the argument \"kind\" is missing"},
        {"open_link", {{"kind", nullptr}}, "Command open_link: the argument \"kind\" must be text"},
        {"open_link", {{"kind", {"earn"}}}, "Command open_link: the argument \"kind\" must be text"},
        {"set_locale", Json::object(), "Command set_locale: the argument \"locale\" is missing"},
        {"set_locale", {{"locale", 5}}, "Command set_locale: the argument \"locale\" must be text"},
        {"i18n_messages", {{"locale", false}}, "Command i18n_messages: the argument \"locale\" must be text"},
        {"autostart_set", Json::object(), "Command autostart_set: the argument \"enabled\" is missing"},
        {"autostart_set", {{"enabled", "true"}}, "Command autostart_set: the argument \"enabled\" must be true or false"},
        {"autostart_set", {{"enabled", 1}}, "Command autostart_set: the argument \"enabled\" must be true or false"},
    };
    // Index 5 is German. It shows that these texts stay English in another language, and gives the
    // refused set_locale calls a value that must survive: a fall back to English would leave 0.
    i18n::set_current(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto got = dispatch(ctx, c.name, c.args);
        ASSERT_TRUE(got.handled);
        EXPECT_FALSE(got.answer.ok);
        EXPECT_EQ(got.answer.value, c.text);
    }
    // Nothing happened: no request, the language kept, no entry written.
    EXPECT_EQ(fake.connections(), 0u);
    EXPECT_EQ(i18n::current(), 5u);
    // The config folder was named in the environment but never created, so an entry written by a
    // refused autostart_set would have made it appear.
    EXPECT_FALSE(fs::exists(fake.dir() / "config"));
    EXPECT_TRUE(take_opened().empty());
}

// An address as the agent gives it, and what is opened or the refusal.
struct LinkCase {
    const char* address;
    // Exactly one of this and refusal is set in each row, and the test picks its checks by which
    // one is null.
    const char* opened;   // null when refused
    const char* refusal;  // English
};

const LinkCase link_cases[] = {
    {" https://EXAMPLE.com ", "https://example.com/", nullptr},
    {"\t\nhttps://example.com/a?b#c\r\n", "https://example.com/a?b#c", nullptr},
    {"HTTPS://Example.COM/Path?Q=1#F", "https://example.com/Path?Q=1#F", nullptr},
    {"https://exa\tmple.com/a\nb\rc", "https://example.com/abc", nullptr},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b", nullptr},
    {"https:example.com", "https://example.com/", nullptr},
    {"https:///example.com//x", "https://example.com//x", nullptr},
    {"https://x.test\\@evil.test/", "https://x.test/@evil.test/", nullptr},
    {"https://@example.com/", "https://example.com/", nullptr},
    {"https://:@example.com/", "https://example.com/", nullptr},
    {"https://example.com:443/x", "https://example.com/x", nullptr},
    {"https://example.com:0443", "https://example.com/", nullptr},
    {"https://example.com:8443", "https://example.com:8443/", nullptr},
    {"https://example.com:", "https://example.com/", nullptr},
    {"https://bücher.example/straße", "https://xn--bcher-kva.example/stra%C3%9Fe", nullptr},
    {"https://BÜCHER.example/", "https://xn--bcher-kva.example/", nullptr},
    {"https://faß.de/", "https://xn--fa-hia.de/", nullptr},
    {"https://example。com/", "https://example.com/", nullptr},
    {"https://ex%41mple.com/", "https://example.com/", nullptr},
    {"https://example.com/a/../b/./c/%2e%2E/d", "https://example.com/b/d", nullptr},
    {"https://example.com/a b\"<>`{}", "https://example.com/a%20b%22%3C%3E%60%7B%7D", nullptr},
    {"https://example.com/?a b'", "https://example.com/?a%20b%27", nullptr},
    {"https://example.com/#a b`", "https://example.com/#a%20b%60", nullptr},
    {"https://0x7f.1/", "https://127.0.0.1/", nullptr},
    {"https://2130706433/", "https://127.0.0.1/", nullptr},
    {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/", nullptr},
    {"https://[2001:DB8::1:0:0:1]:443/", "https://[2001:db8::1:0:0:1]/", nullptr},
    {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", nullptr},
    // Refused, each for the first fault in the order of the checks.
    {"http://example.com/", nullptr, "Refusing a non-https link"},
    {"HTTP://example.com/", nullptr, "Refusing a non-https link"},
    {"https://u@x.test/", nullptr, "Refusing a link with user info"},
    {"https://:p@x.test/", nullptr, "Refusing a link with user info"},
    {"https://u:p@x.test/", nullptr, "Refusing a link with user info"},
    {"https://a@b@x.test/", nullptr, "Refusing a link with user info"},
    {"http://u:p@x.test/", nullptr, "Refusing a link with user info"},
    {"mailto:a@b.c", nullptr, "Refusing a link without a host"},
    {"javascript:alert(1)", nullptr, "Refusing a link without a host"},
    {"data:text/html,<b>x</b>", nullptr, "Refusing a link without a host"},
    {"file:///etc/passwd", nullptr, "Refusing a link without a host"},
    {"file://localhost/etc/passwd", nullptr, "Refusing a link without a host"},
    {"x:/only/a/path", nullptr, "Refusing a link without a host"},
    {"x:///path", nullptr, "Refusing a link without a host"},
    {"file://server/share", nullptr, "Refusing a link that is not a web page"},
    {"ftp://x.test/", nullptr, "Refusing a link that is not a web page"},
    {"wss://x.test/", nullptr, "Refusing a link that is not a web page"},
    {"brelo://localhost/index.html", nullptr, "Refusing a link that is not a web page"},
    {"https-x://x.test/", nullptr, "Refusing a link that is not a web page"},
    {"not a url", nullptr, "Refusing an invalid link"},
    {"", nullptr, "Refusing an invalid link"},
    {" \t ", nullptr, "Refusing an invalid link"},
    {"//example.com/", nullptr, "Refusing an invalid link"},
    {"/relative", nullptr, "Refusing an invalid link"},
    {"1https://x.test/", nullptr, "Refusing an invalid link"},
    {"https://", nullptr, "Refusing an invalid link"},
    {"https:///", nullptr, "Refusing an invalid link"},
    {"https://u@/", nullptr, "Refusing an invalid link"},
    {"https://:443/", nullptr, "Refusing an invalid link"},
    {"https://exa mple.com/", nullptr, "Refusing an invalid link"},
    {"https://exa%20mple.com/", nullptr, "Refusing an invalid link"},
    {"https://%zz.test/", nullptr, "Refusing an invalid link"},
    {"https://x.test:99999/", nullptr, "Refusing an invalid link"},
    {"https://x.test:44a/", nullptr, "Refusing an invalid link"},
    {"https://x.test:-1/", nullptr, "Refusing an invalid link"},
    {"https://[::1/", nullptr, "Refusing an invalid link"},
    {"https://[::1::2]/", nullptr, "Refusing an invalid link"},
    {"https://[1:2:3:4:5:6:7:8:9]/", nullptr, "Refusing an invalid link"},
    {"https://256.0.0.1/", nullptr, "Refusing an invalid link"},
    {"https://1.2.3.4.5/", nullptr, "Refusing an invalid link"},
    {"https://0x.0x.0x.0x100000000/", nullptr, "Refusing an invalid link"},
    {"https://a\u200Db.test/", nullptr, "Refusing an invalid link"},
    {"https://xn--a-ecp.ru/", nullptr, "Refusing an invalid link"},
    {"https://xn--/", nullptr, "Refusing an invalid link"},
    {"https://a<b.test/", nullptr, "Refusing an invalid link"},
    {"https://\xEF\xBF\xBD.test/", nullptr, "Refusing an invalid link"},
    {"x://[::1/", nullptr, "Refusing an invalid link"},
    {"x://a b/", nullptr, "Refusing an invalid link"},
};

TEST_F(CommandLayer, LinksFromTheStatusSnapshot) {
    for (const auto& c : link_cases) {
        // dump() writes tabs and line breaks as escapes, so the trace of such an address stays on
        // one line.
        SCOPED_TRACE(Json(c.address).dump());
        fake.scenario({{"status", {{"result", {{"links", {{"earn", c.address}, {"trust", "https://t.example/"}}}}}}}});
        const std::size_t before = fake.connections();
        auto got = dispatch(ctx, "open_link", {{"kind", "earn"}});
        ASSERT_TRUE(got.handled);
        EXPECT_EQ(fake.connections(), before + 1);
        EXPECT_EQ(fake.requests().back()["method"], "status");
        const auto opened = take_opened();
        if (c.opened != nullptr) {
            EXPECT_TRUE(got.answer.ok) << got.answer.value;
            // Success without a value is the JSON text null.
            EXPECT_EQ(got.answer.value, "null");
            EXPECT_EQ(opened, std::vector<std::string>{c.opened});
        } else {
            EXPECT_FALSE(got.answer.ok);
            EXPECT_EQ(got.answer.value, c.refusal);
            EXPECT_TRUE(opened.empty());
        }
    }
}

TEST_F(CommandLayer, LinkKindsAndTheirSources) {
    Json links = Json::object();
    for (std::string_view kind : commands::LINK_KINDS) {
        // Each kind gets an address of its own, so a mix-up between two kinds shows. signin is
        // left out because its address comes from signin.status and not from the links of status.
        if (kind != "signin") links[std::string(kind)] = "https://example.com/" + std::string(kind);
    }
    fake.scenario({{"status", {{"result", {{"links", links}}}}},
                   {"signin.status", {{"result", {{"state", "pending"}, {"verification_uri_complete", "https://example.com/device?code=AB-CD"}}}}}});
    for (std::string_view kind : commands::LINK_KINDS) {
        SCOPED_TRACE(std::string(kind));
        auto got = dispatch(ctx, "open_link", {{"kind", kind}});
        EXPECT_TRUE(got.answer.ok) << got.answer.value;
        EXPECT_EQ(fake.requests().back()["method"], kind == "signin" ? "signin.status" : "status");
        EXPECT_EQ(take_opened(), std::vector<std::string>{kind == "signin" ? std::string("https://example.com/device?code=AB-CD")
                                                                           : "https://example.com/" + std::string(kind)});
    }
    // Kinds outside the ten: refused before the agent is asked.
    const std::size_t before = fake.connections();
    // Besides misspelt kinds, these include "links" and "signin.status", which are names the
    // agent's side knows but not kinds of link.
    for (const char* kind : {"home", "Earn", "earn ", "", "links", "signin.status"}) {
        SCOPED_TRACE(kind);
        auto got = dispatch(ctx, "open_link", {{"kind", kind}});
        EXPECT_FALSE(got.answer.ok);
        EXPECT_EQ(got.answer.value, "Unknown link");
    }
    EXPECT_EQ(fake.connections(), before);

    // Addresses the agent does not have.
    struct Missing { Json status; Json signin; const char* kind; const char* text; };
    // An absent key, null, a number, a list in place of the object, no links at all and a null
    // result must all give the same text. The last row has an address, so it gets past that stage
    // and is refused by the same https check as links from status.
    const Missing missing[] = {
        {{{"links", {{"trust", "https://x.test/"}}}}, {}, "earn", "This link is not available right now"},
        {{{"links", {{"earn", nullptr}}}}, {}, "earn", "This link is not available right now"},
        {{{"links", {{"earn", 5}}}}, {}, "earn", "This link is not available right now"},
        {{{"links", {"https://x.test/"}}}, {}, "earn", "This link is not available right now"},
        {{{"state", "idle"}}, {}, "earn", "This link is not available right now"},
        {Json(nullptr), {}, "earn", "This link is not available right now"},
        {{}, {{"state", "idle"}}, "signin", "No sign-in is in progress"},
        {{}, {{"verification_uri_complete", nullptr}}, "signin", "No sign-in is in progress"},
        {{}, Json::array({"https://x.test/"}), "signin", "No sign-in is in progress"},
        {{}, {{"verification_uri_complete", "http://x.test/"}}, "signin", "Refusing a non-https link"},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.status.dump() + " " + m.signin.dump());
        fake.scenario({{"status", {{"result", m.status}}}, {"signin.status", {{"result", m.signin}}}});
        auto got = dispatch(ctx, "open_link", {{"kind", m.kind}});
        EXPECT_FALSE(got.answer.ok);
        EXPECT_EQ(got.answer.value, m.text);
    }
    // The agent's failure and the handler's failure reach the page unchanged.
    fake.scenario({{"status", {{"error", "Busy right now"}}}});
    // The text comes from the status request behind the link, not from opening it.
    EXPECT_EQ(dispatch(ctx, "open_link", {{"kind", "earn"}}).answer.value, "Busy right now");
    fake.scenario({{"status", {{"result", {{"links", links}}}}}});
    launcher_error = "No application is registered as handling this file";
    auto failed = dispatch(ctx, "open_link", {{"kind", "earn"}});
    EXPECT_FALSE(failed.answer.ok);
    EXPECT_EQ(failed.answer.value, launcher_error);
    // The address was handed over once even though the handler failed, so the error came from the
    // launch and there was no second try.
    EXPECT_EQ(take_opened(), std::vector<std::string>{"https://example.com/earn"});
}

TEST_F(CommandLayer, StatusAndStartGiveUpOnAHungAgentOtherRequestsWait) {
    // Shortened so that the three calls below that run into the limit end quickly.
    ctx.status_timeout = 300ms;
    fake.scenario({{"*", {{"hang", true}}}});
    // Done by hand because dispatch() would wait up to 60 seconds for an answer that is not meant
    // to come yet.
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto enrolled = promise->get_future();
    auto reply = [promise](commands::Answer a) { promise->set_value(std::move(a)); };
    ASSERT_TRUE(commands::command_handler(ctx, "core", {{"method", "enroll"}}, reply));
    // Sent while enroll is still waiting, so it also shows that one unanswered request does not
    // hold up the next.
    auto status = dispatch(ctx, "core", {{"method", "status"}});
    EXPECT_FALSE(status.answer.ok);
    EXPECT_EQ(status.answer.value, "The Brelo Compute agent did not answer in time");
    auto link = dispatch(ctx, "open_link", {{"kind", "earn"}});
    EXPECT_EQ(link.answer.value, "The Brelo Compute agent did not answer in time");
    // A start finds an agent that takes its probe and stays silent: it ends
    // with the same text, starting nothing.
    auto start = dispatch(ctx, "ensure_core", nullptr);
    EXPECT_FALSE(start.answer.ok);
    EXPECT_EQ(start.answer.value, "The Brelo Compute agent did not answer in time");
    // enroll, asked first, is still waiting on the agent; it ends when the agent does.
    EXPECT_EQ(enrolled.wait_for(0s), std::future_status::timeout);
    fake.stop();
    // Asserted before get(), which would otherwise block without a limit if enroll never ended.
    ASSERT_EQ(enrolled.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(enrolled.get().value, "The Brelo Compute agent closed the connection");
}

TEST_F(CommandLayer, AgentStartAndBuildFacts) {
    // The agent is already running, so the start has only to find it: the last request it logged
    // is a status probe.
    auto started = dispatch(ctx, "ensure_core", nullptr);
    EXPECT_TRUE(started.answer.ok) << started.answer.value;
    EXPECT_EQ(started.answer.value, "null");
    EXPECT_EQ(fake.requests().back()["method"], "status");
    // Compared as text, so the order of the members and the spacing are part of what is checked.
    EXPECT_EQ(dispatch(ctx, "build_info", nullptr).answer.value, R"({"channel":"release","dev_build":false})");
}

TEST_F(CommandLayer, LanguageOfLaterTextsAndTheWindowBundles) {
    int relabels = 0;
    ctx.relabel_tray = [&] { ++relabels; };
    auto pt = dispatch(ctx, "set_locale", {{"locale", "pt_br"}});
    EXPECT_EQ(pt.answer.value, "\"pt-BR\"");
    // Read as soon as the answer is in, so the tray must be relabelled before the reply is sent.
    EXPECT_EQ(relabels, 1);
    // The expected texts come from the catalogue in the source tree, so a reworded translation
    // does not break this test.
    const Json catalogue = Json::parse(read_file(QUOR_SOURCE_DIR "/app/i18n/pt-BR.json"));
    std::string want = catalogue["error"]["methodNotAllowed"];
    // 8 is the length of "{method}". If the translation lost its marker, find() would give npos
    // and replace() would throw.
    want.replace(want.find("{method}"), 8, "\u2068Status\u2069");
    EXPECT_EQ(dispatch(ctx, "core", {{"method", "Status"}}).answer.value, want);
    EXPECT_EQ(dispatch(ctx, "open_link", {{"kind", "home"}}).answer.value,
              catalogue["error"]["unknownLink"].get<std::string>());

    // The Japanese bundle, byte for byte as a JSON string; the language stays.
    const fs::path ja = QUOR_SOURCE_DIR "/app/web/locales/ja.json";
    auto messages = dispatch(ctx, "i18n_messages", {{"locale", "ja"}});
    // Both states of the source tree are covered: with the file the command must return it,
    // without the file it must refuse. The refusal is in English although the current language is
    // Portuguese.
    if (fs::exists(ja)) {
        ASSERT_TRUE(messages.answer.ok) << messages.answer.value;
        // Parsing once removes only the JSON string around the bundle; what is left must equal the
        // file's bytes, line breaks and spacing included.
        EXPECT_EQ(Json::parse(messages.answer.value).get<std::string>(), read_file(ja));
    } else {
        EXPECT_FALSE(messages.answer.ok);
        EXPECT_EQ(messages.answer.value, "No window messages for ja");
    }
    // Index 3 is pt-BR, set above: asking for the Japanese bundle is not a change of language.
    EXPECT_EQ(i18n::current(), 3u);
    EXPECT_EQ(dispatch(ctx, "core", {{"method", "Status"}}).answer.value, want);

    // Unusable tags fall back to English.
    for (const char* tag : {"xx", "", "english", "de_DE.UTF-8"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(dispatch(ctx, "set_locale", {{"locale", tag}}).answer.value, "\"en\"");
    }
    // A Chinese tag for another script and region still gives the one Chinese bundle, unlike the
    // tags above that fall back to English.
    EXPECT_EQ(dispatch(ctx, "set_locale", {{"locale", "zh-Hant-TW"}}).answer.value, "\"zh-CN\"");
}

TEST_F(CommandLayer, StartAtSignIn) {
    const fs::path config = fake.dir() / "config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Nothing exists yet, not even the config folder, and that reads as off rather than as an
    // error.
    EXPECT_EQ(dispatch(ctx, "autostart_get", nullptr).answer.value, "false");
    EXPECT_EQ(dispatch(ctx, "autostart_set", {{"enabled", true}}).answer.value, "true");
    // entry_path() must follow the variable set above, which keeps the entry inside the agent's
    // temporary folder.
    EXPECT_NE(read_file(autostart::entry_path()).find("Exec="), std::string::npos);
    EXPECT_EQ(dispatch(ctx, "autostart_get", Json::object()).answer.value, "true");
    EXPECT_EQ(dispatch(ctx, "autostart_set", {{"enabled", false}}).answer.value, "false");
    // Switching off removes the file itself; it does not leave an entry marked as disabled.
    EXPECT_FALSE(fs::exists(autostart::entry_path()));

    // A folder that cannot be written (a file stands where the folder goes).
    fs::remove_all(config);
    fs::create_directories(config);
    // A plain file with the folder's name makes creating the folder fail for every user, where
    // permission bits would not stop root.
    std::ofstream(config / "autostart") << "not a folder";
    auto refused = dispatch(ctx, "autostart_set", {{"enabled", true}});
    EXPECT_FALSE(refused.answer.ok);
    // rfind from position 0 matches only at the start, so the message must begin with the folder's
    // path and ": ". The reason after it is left open.
    EXPECT_EQ(refused.answer.value.rfind((config / "autostart").string() + ": ", 0), 0u) << refused.answer.value;
    // The failed attempt must leave the file in the way as it was, and the state afterwards still
    // reads as off.
    EXPECT_EQ(read_file(config / "autostart"), "not a folder");
    EXPECT_EQ(dispatch(ctx, "autostart_get", nullptr).answer.value, "false");
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
